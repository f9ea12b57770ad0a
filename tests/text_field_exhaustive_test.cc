// Every 4-byte field over an alphabet of the bytes that matter to the
// reading rule (NUL, the blanks, both signs, digits, a letter, DEL and bytes
// above 127), and every field of four digits, read by the library and by the
// tests' model of the disk: leading blanks, one sign, digits, and never a
// byte past the field. The 2-byte fields are all tested with the text
// layer's tests.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

#include "disk_image.h"
#include "disk_model.h"
#include "image_builder.h"
#include "layout.h"
#include "memory_image.h"
#include "text_field.h"

namespace vdisk::testing {
namespace {

using Field = std::array<unsigned char, 4>;

std::string shown(const Field& field) {
  std::string text;
  for (unsigned char c : field) {
    text += std::to_string(c) + " ";
  }
  return text;
}

// Reads `field` with parse_field and, through the disk seam, with
// read_field from an entry's ufid field followed by a digit that must not
// be read. Returns the number of fields whose value was wrong.
class FieldReader {
 public:
  FieldReader() : disk_(image_) {
    // The open flag after the ufid field of entry 0 starts with a digit.
    image_[kAt + 4] = '7';
  }

  int mismatches(const Field& field) {
    const int expected = model::field_value(field);
    const int parsed = text::parse_field(field);
    std::copy(field.begin(), field.end(), image_.begin() + kAt);
    int read = -12345;
    const Status status = text::read_field(disk_, kAt, field.size(), read);
    if (parsed == expected && status.is_ok() && read == expected) {
      return 0;
    }
    if (++failures_ <= 5) {
      ADD_FAILURE() << "field of bytes " << shown(field) << "should read " << expected
                    << "; parse_field gives " << parsed << ", read_field gives " << read;
    }
    return 1;
  }

 private:
  static constexpr std::size_t kAt = layout::entry_offset(0) + layout::kUfidFieldOffset;
  Image image_{};
  MemoryImage disk_;
  int failures_ = 0;
};

TEST(TextFieldExhaustiveTest, EveryFourByteFieldOverTheAlphabetReadsByTheRule) {
  const unsigned char alphabet[] = {'\0', ' ', '\t', '+',  '-',  '0',  '1',
                                    '5',  '9', 'a',  0x7F, 0x80, 0xFF, '\n'};
  FieldReader reader;
  int fields = 0;
  int mismatches = 0;
  for (unsigned char a : alphabet) {
    for (unsigned char b : alphabet) {
      for (unsigned char c : alphabet) {
        for (unsigned char d : alphabet) {
          mismatches += reader.mismatches({a, b, c, d});
          ++fields;
        }
      }
    }
  }
  EXPECT_EQ(fields, 14 * 14 * 14 * 14);
  EXPECT_EQ(mismatches, 0);
}

TEST(TextFieldExhaustiveTest, EveryFieldOfFourDigitsReadsAsItsNumber) {
  FieldReader reader;
  int mismatches = 0;
  for (int n = 0; n <= 9999; ++n) {
    const Field field = {
        static_cast<unsigned char>('0' + n / 1000), static_cast<unsigned char>('0' + n / 100 % 10),
        static_cast<unsigned char>('0' + n / 10 % 10), static_cast<unsigned char>('0' + n % 10)};
    ASSERT_EQ(model::field_value(field), n);  // the model itself
    mismatches += reader.mismatches(field);
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vdisk::testing
