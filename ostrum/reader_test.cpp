// The entry points that read and evaluate texts and files.
#include "ostrum/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

// The warning sink is a plain function with no room for context, so it finds the running test's
// list through this pointer. It must be set whenever the sink is installed, because CaptureWarning
// does not check it.
std::vector<std::string>* captured_warnings = nullptr;
void CaptureWarning(std::string_view message) { captured_warnings->emplace_back(message); }

// GoogleTest builds a new fixture object for each test, so the warnings and file names start empty
// every time.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    // The pointer is set before the sink is installed, and TearDown undoes the two in the opposite
    // order, so no warning can arrive while it is null.
    captured_warnings = &warnings_;
    SetReaderWarningSink(CaptureWarning);
    // Each test evaluates in an environment of its own below the global one.
    env_ = NewSymbolTableFrameBelow(Global, "reader-test");
  }
  void TearDown() override {
    SetReaderWarningSink(nullptr);
    captured_warnings = nullptr;
    for (const std::string& path : files_) std::remove(path.c_str());
  }

  // mkstemp fills in the X characters in place, which is why the name is a writable array. The
  // path is remembered so that TearDown can delete the file.
  std::string WriteFile(const std::string& content) {
    char path[] = "/tmp/ostrum-reader-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    files_.push_back(path);
    return path;
  }

  std::string ValueOf(std::string_view name) { return String(env_->ValueOf(Intern(name))); }

  // Puts value and error into one string, since a failed read can carry both. A null value shows
  // as "absent", which keeps it apart from an empty list, printed as "()".
  std::string Shown(const base::Result<Data*>& result) {
    std::string out = result.value == nullptr ? "absent" : String(result.value);
    if (result.error.failed()) out += " / error: " + result.error.message();
    return out;
  }

  // Created anew in SetUp, so definitions made by one test are not seen by the next.
  SymbolTableFrame* env_ = nullptr;
  std::vector<std::string> warnings_;
  std::vector<std::string> files_;
};

// Each row checks what is left when reading ends. In "(+ 1 2) [1 256]" the first expression gives
// 3, then the bytearray fails because 256 is above the largest byte, 255, and the 3 comes back
// with the error. The 124 in the other message is the character code of the vertical bar.
TEST_F(ReaderTest, ParseAndEvalAllInEnvironment) {
  struct Row {
    const char* text;
    const char* result;  // printed value, then " / error: ..." when failed
  } rows[] = {
      {"", "absent"},
      {"; only a comment\n", "absent"},
      {"(+ 1 2)", "3"},
      {"(define r1 10) (+ r1 5)", "15"},
      {"(+ 1 2) () (+ 3 4)", "3"},              // a top-level () ends reading
      {"() (+ 3 4)", "absent"},
      {"(+ 1 2) '()", "()"},                    // a quoted () is an ordinary expression
      {"(+ 1 2) (", "3 / error: Unexpected EOF (expected closing parenthesis)"},
      {"(+ 1 2) |", "3 / error: Illegal character: 124"},
      {"(+ 1 2) \"never closed", "3"},          // an open string ends the input
      {"(+ 1 2) '", "3"},
      {"[1 2 3]", "[1 2 3]"},
      {"(+ 1 2) [1 256]", "3 / error: Numeric literals in a bytearray must be bytes. Encountered 256."},
  };
  // All rows share one environment, so r1 stays defined for the rows after it.
  for (const Row& row : rows) {
    EXPECT_EQ(Shown(ParseAndEvalAllInEnvironment(row.text, env_)), row.result) << "text: " << row.text;
  }
  EXPECT_TRUE(warnings_.empty());  // texts that are not files are not warned about
}

// The three parts cover the three ways of stopping: a syntax error, an evaluation error and a
// top-level ().
TEST_F(ReaderTest, ExpressionsBeforeAnErrorHaveRun) {
  base::Result<Data*> result = ParseAndEvalAllInEnvironment("(define a 1) (define b (+ a 1)) (a b", env_);
  // The open (a b is only met once both definitions have been evaluated, so b could already use a
  // and is 2.
  EXPECT_EQ(result.error.message(), "Unexpected EOF (expected closing parenthesis)");
  EXPECT_EQ(ValueOf("a"), "1");
  EXPECT_EQ(ValueOf("b"), "2");

  // An evaluation error stops at once: later expressions do not run.
  base::Result<Data*> failed = ParseAndEvalAllInEnvironment("(define c 1) (no-such-function) (define c 2)", env_);
  EXPECT_TRUE(failed.error.failed());
  EXPECT_EQ(ValueOf("c"), "1");

  // Reading stops at a top-level (): what follows neither reads nor runs.
  EXPECT_TRUE(ParseAndEvalAllInEnvironment("(define d 1) () (define d 2) |", env_).ok());
  // The text after the () ends in an illegal character, so the successful result above shows that
  // it was not even tokenized, and d keeps its first value.
  EXPECT_EQ(ValueOf("d"), "1");
}

// Text after the first expression is not read, so "(+ 1 2) |" succeeds, whereas the same character
// in front of the expression is an error.
TEST_F(ReaderTest, ParseAndEvalInEnvironmentTakesTheFirstExpressionOnly) {
  struct Row {
    const char* text;
    const char* result;
  } rows[] = {
      {"", "absent"},
      {"()", "absent"},
      {"(+ 1 2) (+ 3 4)", "3"},
      {"(+ 1 2) |", "3"},
      {"| (+ 1 2)", "absent / error: Illegal character: 124"},
      {"(+ 1", "absent / error: Unexpected EOF (expected closing parenthesis)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Shown(ParseAndEvalInEnvironment(row.text, env_)), row.result) << "text: " << row.text;
  }
  ASSERT_TRUE(ParseAndEvalInEnvironment("(define e 1) (define e 2)", env_).ok());
  // A second define that ran would have made this 2.
  EXPECT_EQ(ValueOf("e"), "1");
}

TEST_F(ReaderTest, EnvironmentsAreKeptApart) {
  ASSERT_TRUE(ParseAndEvalAllInEnvironment("(define only-here 7)", env_).ok());
  EXPECT_EQ(ValueOf("only-here"), "7");
  // Looks in the global frame itself, where null means that the define stayed in the test's own
  // frame.
  EXPECT_EQ(Global->findBindingInLocalFrameFor(Intern("only-here")), nullptr);
  // The global entry points evaluate in the global environment.
  ASSERT_TRUE(ParseAndEvalAll("(define reader-test-global 8)").ok());
  // TearDown does not remove this binding, and it outlives the test in the global environment;
  // hence a name that other tests are unlikely to use.
  EXPECT_EQ(String(Global->ValueOf(Intern("reader-test-global"))), "8");
  EXPECT_EQ(Shown(ParseAndEval("reader-test-global")), "8");
}

TEST_F(ReaderTest, BytearrayLiteralsOfIntegersAreBuiltOnce) {
  // The literal is one object for every evaluation, so a destructive change
  // shows in later evaluations; a literal with a symbol is a form that
  // builds a new bytearray each time.
  ASSERT_TRUE(ParseAndEvalAllInEnvironment("(define (lit) [1 2 3]) (define x 9) (define (form) [1 x])", env_).ok());
  ASSERT_TRUE(ParseAndEvalInEnvironment("(replace-byte! (lit) 0 7)", env_).ok());
  // The change to byte 0 is still there when the function is called again, since both calls return
  // the same object.
  EXPECT_EQ(Shown(ParseAndEvalInEnvironment("(lit)", env_)), "[7 2 3]");
  EXPECT_EQ(Shown(ParseAndEvalInEnvironment("(form)", env_)), "[1 9]");
  ASSERT_TRUE(ParseAndEvalInEnvironment("(replace-byte! (form) 0 7)", env_).ok());
  // The byte was replaced in a bytearray built for that one call, so this call builds [1 9]
  // afresh.
  EXPECT_EQ(Shown(ParseAndEvalInEnvironment("(form)", env_)), "[1 9]");
}

// The error lies inside the third form, which is therefore never evaluated; the first two have run
// by then and the fourth is never reached.
TEST_F(ReaderTest, ProcessFileRunsUpToTheSyntaxError) {
  std::string path = WriteFile("(define f1 1)\n(define f2 (+ f1 1))\n(define f3 |)\n(define f4 4)\n");
  base::Result<Data*> result = ProcessFileInEnvironment(path, env_);
  EXPECT_EQ(result.error.message(), "Illegal character: 124");
  EXPECT_EQ(ValueOf("f1"), "1");
  EXPECT_EQ(ValueOf("f2"), "2");
  // Asks for the binding rather than the value, because a null binding is what proves that f4 was
  // not defined.
  EXPECT_EQ(env_->findBindingInLocalFrameFor(Intern("f4")), nullptr);
}

TEST_F(ReaderTest, ProcessFileGivesTheLastValue) {
  std::string path = WriteFile(";; settings\n(define g1 20)\n(+ g1 22)\n");
  EXPECT_EQ(Shown(ProcessFileInEnvironment(path, env_)), "42");
  // ProcessFile works in the global environment, so this file only computes a value and leaves no
  // definition behind.
  EXPECT_EQ(Shown(ProcessFile(WriteFile("(+ 40 2)"))), "42");
  EXPECT_TRUE(warnings_.empty());
}

// The parser has to refuse 100000 open parentheses with an ordinary error instead of exhausting
// the native stack. The definition on the line before shows that earlier expressions still ran.
TEST_F(ReaderTest, AFileOfDeepNestingFailsCleanly) {
  std::string path = WriteFile("(define deep 1)\n" + std::string(100000, '('));
  base::Result<Data*> result = ProcessFileInEnvironment(path, env_);
  EXPECT_EQ(result.error.message(), NestingTooDeepError());
  EXPECT_EQ(ValueOf("deep"), "1");
}

// The directory is missing too, so the open itself fails and no expression is evaluated. The
// message carries the operation, the path and the system's reason.
TEST_F(ReaderTest, ProcessFileOfAMissingFileGivesTheFileSystemError) {
  base::Result<Data*> result = ProcessFileInEnvironment("/tmp/no-such-dir-for-ostrum/x.lisp", env_);
  EXPECT_EQ(result.value, nullptr);
  EXPECT_EQ(result.error.message(), "open /tmp/no-such-dir-for-ostrum/x.lisp: No such file or directory");
}

// A warning about a top-level () needs something after it: the first row has a second define
// there, which is skipped and leaves w at 1, while a comment or the end of the file gives none. An
// open string is reported whether it stands inside a form or at the top level.
TEST_F(ReaderTest, FilesThatEndEarlyAreWarnedAbout) {
  struct Row {
    std::string content;
    std::string value;
    bool stopped_at_nil;
    bool unterminated;
  } rows[] = {
      {"(define w 1)\n()\n(define w 2)\n", "1", true, false},
      {"(define w 1)\n()\n; nothing after but comments\n", "1", false, false},
      {"(define w 1)\n()", "1", false, false},
      {"(define w 1)\n(define s \"never closed)\n", "1", false, true},
      {"(define w 1)\n\"open", "1", false, true},
      {"(define w 1)\n\"closed\"", "1", false, false},
  };
  for (const Row& row : rows) {
    // The list gathers warnings for the whole test, so it is emptied for each row.
    warnings_.clear();
    std::string path = WriteFile(row.content);
    base::Result<Data*> result = ProcessFileInEnvironment(path, env_);
    EXPECT_EQ(ValueOf("w"), row.value) << row.content;
    // The messages contain the temporary path, so they are built here with the reader's own
    // functions. Comparing whole lists also catches a warning that should not have come.
    std::vector<std::string> expected;
    if (row.stopped_at_nil) expected.push_back(StoppedAtNilWarning(path));
    if (row.unterminated) expected.push_back(UnterminatedStringWarning(path));
    EXPECT_EQ(warnings_, expected) << row.content;
  }
}

}  // namespace
}  // namespace ostrum
