// The run of the cases and its report. Each case runs on vdisk's library
// first, then on the implementation, each in a child of its own on a copy
// of the case's image.
#include "suite.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "cases.h"
#include "compare.h"
#include "random.h"

namespace conform {

namespace {

// Runs the chosen groups of cases and then the random sequences, and reports them as JSON or as
// text. For each case run_suite() gets vdisk's answer first, then the implementation's, and lets
// judge() sort the pair into pass, designed or fail; the outcomes gather in one GroupResult per
// group. Nothing is printed until all runs are done, and both reports draw on the same results and
// totals. The exit status is 0 only when nothing failed, and a group left out does not count as a
// failure.
std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Plain char may be signed, and a byte such as 0xe9 would then be negative and pass for a
    // control character.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (b < 0x20 || b >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Every line gets the prefix and a newline, the last one even if it had none: "a\nb" with two
// spaces gives "  a\n  b\n". A final newline adds no empty line, and empty text stays empty.
std::string indented(const std::string& text, const char* prefix) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out += prefix + text.substr(at, end - at) + "\n";
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return out;
}

struct Outcome {
  // Points into the `cases` of run_suite(), which must stay unchanged until the report is written.
  const Case* c = nullptr;
  Verdict verdict;
  Answer ours;
  Answer theirs;
};

struct GroupResult {
  const Group* group = nullptr;
  int cases = 0;
  int passed = 0;
  // Counted apart from `passed`: without --strict a designed case is in both numbers, with it only
  // in this one.
  int designed = 0;
  bool skipped = false;
  std::string why_skipped;
  std::vector<Outcome> failures;
  std::vector<Outcome> as_designed;
};

// An empty list of groups selects every group.
bool wanted(const Options& options, const char* key) {
  return options.groups.empty() ||
         std::find(options.groups.begin(), options.groups.end(), key) != options.groups.end();
}

}  // namespace

int run_suite(Runner& runner, const Options& options, const std::vector<std::string>& notes) {
  const std::vector<Case> cases = all_cases();
  std::vector<GroupResult> results;
  int passed = 0;
  int failed = 0;
  for (const Group& group : groups()) {
    if (!wanted(options, group.key)) {
      continue;
    }
    GroupResult result;
    // Keeps the address of the element for the report after the loop, so what groups() hands out
    // has to outlive this loop.
    result.group = &group;
    const std::string key = group.key;
    // Without the program each of its cases would fail in the same way; the group is left out
    // instead, and its zero counts add nothing to the totals.
    if ((key == "spacereport" && !runner.has_spacereport()) ||
        (key == "catalog" && !runner.has_catalog())) {
      result.skipped = true;
      result.why_skipped = "no source of the program among the inputs";
      results.push_back(result);
      continue;
    }
    for (const Case& c : cases) {
      if (c.group != key) {
        continue;
      }
      ++result.cases;
      Outcome outcome;
      outcome.c = &c;
      outcome.ours = runner.run(c.call, c.disk, false);
      // A designed case may name another call whose answer on vdisk's library serves as the base
      // for judge(); otherwise the base is vdisk's answer to the case itself, with no further run.
      const Answer base = c.designed && c.designed->as_call
                              ? runner.run(*c.designed->as_call, c.disk, false)
                              : outcome.ours;
      outcome.theirs = runner.run(c.call, c.disk, true);
      outcome.verdict = judge(c, outcome.ours, base, outcome.theirs);
      switch (outcome.verdict.kind) {
        case Verdict::Kind::kPass:
          ++result.passed;
          break;
        case Verdict::Kind::kDesigned:
          // Of 10 cases with 7 passes, 2 designed and 1 failure, 9 count as passed and 1 as
          // failed; with --strict it is 7 and 3, and the designed ones are listed among the
          // failures too.
          ++result.designed;
          if (!options.strict) {
            ++result.passed;
          }
          result.as_designed.push_back(outcome);
          if (options.strict) {
            result.failures.push_back(outcome);
          }
          break;
        case Verdict::Kind::kFail:
          result.failures.push_back(outcome);
          break;
      }
    }
    passed += result.passed;
    // Taken before the move below empties `result`. Counting what did not pass covers designed
    // cases under --strict as well.
    failed += result.cases - result.passed;
    results.push_back(std::move(result));
  }

  RandomRun random;
  // All the sequences together count as one test in the totals.
  if (options.random > 0) {
    random = run_random(runner, options.random, options.seed);
    if (random.diverged) {
      ++failed;
    } else {
      ++passed;
    }
  }

  if (options.json) {
    std::string out = "{\n  \"inputs\": [";
    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
      out += (i == 0 ? "" : ", ") + json_string(options.inputs[i]);
    }
    out += "],\n  \"notes\": [";
    for (std::size_t i = 0; i < notes.size(); ++i) {
      out += (i == 0 ? "" : ", ") + json_string(notes[i]);
    }
    out += "],\n  \"strict\": " + std::string(options.strict ? "true" : "false") +
           ",\n  \"groups\": [";
    bool first_group = true;
    for (const GroupResult& r : results) {
      // The std::string is needed to start the chain, as two plain character pointers cannot be
      // added.
      out += std::string(first_group ? "" : ",") + "\n    {\"key\": " + json_string(r.group->key) +
             ", \"name\": " + json_string(r.group->name) +
             ", \"skipped\": " + (r.skipped ? "true" : "false") +
             ", \"cases\": " + std::to_string(r.cases) +
             ", \"passed\": " + std::to_string(r.passed) +
             ", \"as_designed\": " + std::to_string(r.designed) + ", \"cases_failed\": [";
      first_group = false;
      bool first = true;
      for (const Outcome& o : r.failures) {
        out += std::string(first ? "" : ",") + "\n      {\"image\": " + json_string(o.c->image) +
               ", \"call\": " + json_string(o.c->call.shown) +
               ", \"difference\": " + json_string(o.verdict.difference) + ", \"as_designed\": " +
               (o.verdict.kind == Verdict::Kind::kDesigned ? "true" : "false") +
               ", \"expected_output\": " + json_string(o.ours.out) +
               ", \"printed_output\": " + json_string(o.theirs.out) + "}";
        first = false;
      }
      out += "],\n     \"cases_as_designed\": [";
      first = true;
      for (const Outcome& o : r.as_designed) {
        out += std::string(first ? "" : ",") + "\n      {\"image\": " + json_string(o.c->image) +
               ", \"call\": " + json_string(o.c->call.shown) +
               ", \"why\": " + json_string(o.c->designed->why) + "}";
        first = false;
      }
      out += "]}";
    }
    out += "\n  ]";
    if (options.random > 0) {
      out += ",\n  \"random\": {\"seed\": " + std::to_string(options.seed) +
             ", \"sequences\": " + std::to_string(random.sequences) +
             ", \"diverged\": " + (random.diverged ? "true" : "false");
      if (random.diverged) {
        out += ", \"sequence\": " + std::to_string(random.sequence) +
               ", \"difference\": " + json_string(random.difference) +
               ", \"script\": " + json_string(script(random, options.seed));
      }
      out += "}";
    }
    out += ",\n  \"passed\": " + std::to_string(passed) +
           ",\n  \"failed\": " + std::to_string(failed) + "\n}\n";
    std::fputs(out.c_str(), stdout);
    // The JSON stands alone on standard output, so the text report below must not follow it.
    return failed == 0 ? 0 : 1;
  }

  for (const std::string& note : notes) {
    std::printf("note: %s\n", note.c_str());
  }
  for (const GroupResult& r : results) {
    if (r.skipped) {
      std::printf("%s: left out: %s\n", r.group->name, r.why_skipped.c_str());
      continue;
    }
    std::printf("%s: %d of %d cases", r.group->name, r.passed, r.cases);
    if (r.designed > 0) {
      std::printf(" (%d as designed, not mended)", r.designed);
    }
    std::printf("\n");
    // An operation the implementation lacks fails every case of it: one line.
    std::map<std::string, int> missing;
    // Grouped by the text of the difference, so five cases of one absent operation print a single
    // line ending in "5 cases". The next loop passes over these outcomes.
    for (const Outcome& o : r.failures) {
      if (!o.theirs.built) {
        ++missing[o.verdict.difference];
      }
    }
    for (const auto& [difference, count] : missing) {
      std::printf("  %s: %d case%s\n", difference.c_str(), count, count == 1 ? "" : "s");
    }
    for (const Outcome& o : r.failures) {
      if (!o.theirs.built) {
        continue;
      }
      std::printf("  FAILED %s on %s\n", o.c->call.shown.c_str(), o.c->image.c_str());
      if (o.verdict.kind == Verdict::Kind::kDesigned) {
        std::printf("    as designed, not mended (--strict): %s\n", o.c->designed->why.c_str());
      }
      std::printf("    %s\n", o.verdict.difference.c_str());
      // The outputs are shown only when they differ; a difference in the result or the image is
      // told by the line above.
      if (o.verdict.output_differs) {
        std::fputs(side_by_side(o.ours.out, o.theirs.out).c_str(), stdout);
      }
    }
    // Under --strict these cases were already printed as failures, with their reason.
    if (!options.strict) {
      for (const Outcome& o : r.as_designed) {
        std::printf("  as designed, not mended: %s on %s: %s\n", o.c->call.shown.c_str(),
                    o.c->image.c_str(), o.c->designed->why.c_str());
      }
    }
  }
  if (options.random > 0) {
    if (!random.diverged) {
      std::printf("random: %d sequences from seed %u: no difference\n", random.sequences,
                  options.seed);
    } else {
      std::printf("random: sequence %d of seed %u differs; shrunk from %d steps to %zu:\n",
                  random.sequence, options.seed, random.original_steps, random.shortest.size());
      std::printf("    %s\n", random.difference.c_str());
      // A sequence may diverge with equal outputs, and then a side-by-side view would show
      // nothing.
      if (random.expected_output != random.printed_output) {
        std::fputs(side_by_side(random.expected_output, random.printed_output).c_str(), stdout);
      }
      std::fputs(indented(script(random, options.seed), "    ").c_str(), stdout);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace conform
