/*
 * Checks the conversions between integers and fixed-width text fields, in memory alone. Tables of
 * cases pin down itoa, reverse, parse_field and format_field one by one; then whole ranges are
 * swept, every 2-byte field against the model and every value that fits against its own round
 * trip. Bytes placed around or after the tested text, such as fillers, guards and extra digits,
 * make a read or write past its end show up as a wrong result.
 */
#include "text_field.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "disk_model.h"
#include "library.h"

namespace vdisk::testing {
namespace {

// The span points at the characters of `raw` without copying them, so they must outlive it. Its
// length is the view's, so NULs inside the field count and a literal's closing NUL does not.
std::span<const unsigned char> as_field(std::string_view raw) {
  return {reinterpret_cast<const unsigned char*>(raw.data()), raw.size()};
}

TEST(ItoaTest, WritesTheTextAndOneNulOnly) {
  const struct {
    int value;
    std::string_view text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {470, "470"},
      {-1, "-1"},
      {1023, "1023"},
      {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    char text[16];
    std::memset(text, 'X', sizeof text);
    itoa(c.value, text);
    // For 470 this is "470", one NUL and 12 X's: 16 bytes in all, so a second NUL or a stray write
    // changes the comparison.
    const std::string expected = std::string(c.text) + '\0' + std::string(15 - c.text.size(), 'X');
    EXPECT_EQ(std::string(text, sizeof text), expected);
  }
}

// The views carry explicit lengths because a plain literal would end at its first NUL. The 'z'
// behind the NUL must stay where it is.
TEST(ReverseTest, ReversesTheCharactersBeforeTheFirstNul) {
  const struct {
    std::string_view before;
    std::string_view after;
  } cases[] = {
      {std::string_view("\0z", 2), std::string_view("\0z", 2)},
      {std::string_view("a\0z", 3), std::string_view("a\0z", 3)},
      {std::string_view("ab\0z", 4), std::string_view("ba\0z", 4)},
      {std::string_view("abc\0z", 5), std::string_view("cba\0z", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before));
    std::string text(c.before);
    reverse(text.data());
    EXPECT_EQ(text, c.after);
  }
}

TEST(ParseFieldTest, ReadsAtMostTheFieldsOwnBytes) {
  // `next` also takes the digit values: with '5' there, a read one byte too far would give 375
  // instead of 37.
  for (int next = 0; next < 256; ++next) {
    SCOPED_TRACE(next);
    const std::array<unsigned char, 3> two = {'3', '7', static_cast<unsigned char>(next)};
    EXPECT_EQ(text::parse_field(std::span(two).first(2)), 37);
    const std::array<unsigned char, 5> four = {'1', '2', '3', '4',
                                               static_cast<unsigned char>(next)};
    EXPECT_EQ(text::parse_field(std::span(four).first(4)), 1234);
  }
}

// A sign counts only directly before a digit, so "--1" and "- 1" read as 0, and digits end at the
// first other byte, so "12 3" reads as 12. The case of a NUL before "12" is split into two
// literals because "\012" would be a single octal escape.
TEST(ParseFieldTest, FollowsTheAtoiRule) {
  const struct {
    std::string_view raw;
    int value;
  } cases[] = {
      {std::string_view("\0\0", 2), 0},
      {std::string_view("\0\0\0\0", 4), 0},
      {std::string_view("0\0", 2), 0},
      {std::string_view("0\0\x7f\xff", 4), 0},
      {std::string_view("308\0", 4), 308},
      {"12", 12},
      {"-1", -1},
      {"+5", 5},
      {" 7", 7},
      {"\t\n\v9", 9},
      {"\f\r-3", -3},
      {"-999", -999},
      {" +42", 42},
      {"--1", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"x1", 0},
      {std::string_view("\0"
                        "12",
                        3),
       0},
      {"1x", 1},
      {"12 3", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.raw)));
    EXPECT_EQ(text::parse_field(as_field(c.raw)), c.value);
  }
}

TEST(ParseFieldTest, EveryTwoByteFieldReadsAsTheModelReadsIt) {
  int mismatches = 0;
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::array<unsigned char, 3> bytes = {static_cast<unsigned char>(first),
                                                  static_cast<unsigned char>(second), '9'};
      const auto field = std::span(bytes).first(2);
      // The count rises only when the values differ, and goes on rising after the fifth report, so
      // the final check covers all 65536 fields while the output stays short.
      if (text::parse_field(field) != model::field_value(field) && mismatches++ < 5) {
        ADD_FAILURE() << "bytes " << first << ", " << second << " read as "
                      << text::parse_field(field) << ", the model gives "
                      << model::field_value(field);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(FormatFieldTest, StoresExactlyTheFieldsWidth) {
  const struct {
    int value;
    std::size_t width;
    std::string_view stored;
  } cases[] = {
      {0, 2, std::string_view("0\0", 2)},
      {1, 2, std::string_view("1\0", 2)},
      {-1, 2, "-1"},
      {37, 2, "37"},
      {99, 2, "99"},
      {0, 4, std::string_view("0\0\0\0", 4)},
      {308, 4, std::string_view("308\0", 4)},
      {-99, 4, std::string_view("-99\0", 4)},
      {1010, 4, "1010"},
      {9999, 4, "9999"},
      {-999, 4, "-999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " in " << c.width << " bytes");
    // A guard byte on each side shows that nothing outside the field is written.
    std::array<unsigned char, 6> bytes;
    bytes.fill(0xEE);
    ASSERT_TRUE(text::format_field(c.value, std::span(bytes).subspan(1, c.width)));
    // One guard, the field, then 5 - width guards make up the 6 bytes: three guards follow a
    // 2-byte field, one follows a 4-byte field. A text that fills its field, such as "-1" in 2
    // bytes, has no NUL.
    const std::string expected = std::string("\xEE").append(c.stored).append(5 - c.width, '\xEE');
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    EXPECT_EQ(text::parse_field(std::span(bytes).subspan(1, c.width)), c.value);
  }
}

TEST(FormatFieldTest, RefusesATextLongerThanTheField) {
  const struct {
    int value;
    std::size_t width;
  } cases[] = {
      {100, 2}, {-10, 2}, {1023, 2}, {10000, 4}, {-1000, 4}, {INT_MIN, 4}, {INT_MAX, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " in " << c.width << " bytes");
    std::array<unsigned char, 4> bytes = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(text::format_field(c.value, std::span(bytes).first(c.width)));
    // A refusal must leave the field as it was, with no truncated text such as "10" for 100.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
  }
}

TEST(FormatFieldTest, EveryValueThatFitsReadsBack) {
  // The minus sign takes one byte of the width, so the lowest value has one digit fewer than the
  // highest: -9 to 99 in 2 bytes, -999 to 9999 in 4.
  for (const auto& [width, low, high] : {std::array{2, -9, 99}, std::array{4, -999, 9999}}) {
    for (int value = low; value <= high; ++value) {
      std::array<unsigned char, 4> bytes{};
      const auto field = std::span(bytes).first(static_cast<std::size_t>(width));
      ASSERT_TRUE(text::format_field(value, field)) << value;
      ASSERT_EQ(text::parse_field(field), value) << "width " << width;
    }
  }
}

}  // namespace
}  // namespace vdisk::testing
