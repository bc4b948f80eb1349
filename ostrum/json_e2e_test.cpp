// JSON and the sandbox end to end: programs given to the `ostrum`
// executable with -e, their printed results and error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ostrum/testing_executable.h"

namespace ostrum {
namespace {

using testing::Outcome;
using testing::RunOstrum;


class JsonEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat info;
    // GTEST_SKIP in SetUp also keeps the test body from running, so a missing executable gives
    // skipped tests instead of failures.
    if (stat(testing::OstrumBinary().c_str(), &info) != 0) {
      GTEST_SKIP() << "the ostrum executable is not built: " << testing::OstrumBinary();
    }
  }
};

TEST_F(JsonEndToEndTest, RoundTripsThroughFrames) {
  struct Row {
    const char* program;
    const char* out;
  };
  // The written JSON is printed as a Lisp string, hence the outer quotes and backslashes. 1e6 read
  // from JSON is an Integer and returns as 1000000, while the Lisp literal 1000000.0 stays a Float
  // and gives 1e+06. Null in an array returns as [], the empty array in f as the empty string. A
  // member named proto* becomes the slot proto*:, through which get-slot finds x:.
  const Row rows[] = {
      {R"((lisp->json (json->lisp "{\"b\": 2.0, \"a\": [1, null, 0.5, \"x\"], \"e\": {}, \"f\": [], \"m\": 1e6}")))",
       R"("{\"a\":[1,[],0.5,\"x\"],\"b\":2,\"e\":{},\"f\":\"\",\"m\":1000000}")"
       "\n"},
      {"(lisp->json {b: 2.0 a: 1 t: #t n: #f m: (lambda () 1) f: 1000000.0 s: 'sym})",
       R"("{\"a\":1,\"b\":2,\"f\":1e+06,\"n\":false,\"s\":\"sym\",\"t\":true}")"
       "\n"},
      {R"((json->lisp "{\"size\": 3, \"proto*\": {\"x\": 1}}"))", "{proto*: {x: 1} size: 3}\n"},
      {R"((get-slot (json->lisp "{\"proto*\": {\"x\": 1}}") x:))", "1\n"},
      {R"((json->lisp "[1, {\"b\": 2.5}]"))", "(1 {b: 2.5})\n"},
  };
  for (const Row& row : rows) {
    Outcome run = RunOstrum(row.program);
    EXPECT_EQ(run.status, 0) << row.program << "\n" << run.err;
    EXPECT_EQ(run.out, row.out) << row.program;
  }
}

TEST_F(JsonEndToEndTest, BadJsonGivesAnEmptyFrameAndTheProcessGoesOn) {
  Outcome run = RunOstrum(R"((json->lisp "{\"a\": ") (+ 1 2))");
  EXPECT_EQ(run.status, 0) << run.err;
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // the arrow is left open.
  EXPECT_EQ(run.out.rfind("Returning empty frame because of badly formed json: '{\"a\": '\n --> ", 0), 0u) << run.out;
  // The 3 on the last line shows that the second expression ran after the failed read.
  EXPECT_TRUE(run.out.ends_with("\n3\n")) << run.out;
}

TEST_F(JsonEndToEndTest, ASandboxCannotReachTheGlobalEnvironment) {
  // The restriction is evaluated inside game, so the outer eval of each row, running in the global
  // environment, still works. Each row is a run of its own and needs the whole setup again.
  const std::string setup =
      "(define secret 'kept) (define (helper) 1) "
      "(define game (make-top-level-environment \"game\")) "
      "(eval '(restrict-environment) game) ";
  struct Row {
    std::string program;
    std::string err;  // a part of the error text
  };
  const Row rows[] = {
      {setup + "(eval '(system-global-environment) game)",
       "The system-global-environment primitive is restricted from execution in this environment"},
      {setup + "(eval '(procedure-environment helper) game)",
       "procedure-environment cannot reach an unrestricted environment from a restricted one"},
      {setup + "(eval '(environment-assign! (the-environment) 'secret 1) game)",
       "environment-assign! cannot change secret: it is bound outside the restricted environment"},
      {setup + "(eval '(exec \"/bin/true\") game)",
       "The exec primitive is restricted from execution in this environment"},
  };
  for (const Row& row : rows) {
    Outcome run = RunOstrum(row.program);
    EXPECT_EQ(run.status, 1) << row.program;
    EXPECT_NE(run.err.find(row.err), std::string::npos) << row.program << "\n" << run.err;
  }
  // A define inside game makes a new binding there that hides the global one, unlike
  // environment-assign!, which is refused for an outer name. The same symbol therefore gives kept
  // outside and changed inside.
  Outcome kept = RunOstrum(setup + "(eval '(define secret 'changed) game) (list secret (eval 'secret game))");
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "(kept changed)\n");
}

}  // namespace
}  // namespace ostrum
