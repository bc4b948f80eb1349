/*
 * Runs short Lisp programs through Evaluate and compares the printed value, or the "error: ..."
 * text, with what is expected. Where the effect lies outside the value, the bytes on disk, the
 * captured standard output or the count of open descriptors are checked too. The fixtures share
 * one piece of state, the temporary folder: SetUp makes it, Program writes it into "<D>" in both
 * programs and expected texts, and TearDown deletes it with its contents. The last two tests skip
 * the evaluator and call CleanPath and MatchPatternElement directly, the rules that the
 * list-directory tests show from the Lisp side.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ostrum/port.h"
#include "ostrum/primitive.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace prims_io_test {

using runtime_testing::Evaluate;
using runtime_testing::Matches;
using runtime_testing::Row;

// A file that can't be opened also gives "", so comparing with "" doesn't prove that the file
// exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The stream's destructor flushes and closes the file, so a program run
// afterwards sees the whole text.
void Spit(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Every test works in a fresh folder of its own.
class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    // mkdtemp overwrites the six X's in place, so it gets a writable, NUL-terminated copy of the
    // pattern.
    std::string pattern = ::testing::TempDir() + "/ostrum_ports_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    // TempDir may end in a slash, which would leave "//" in the name. list-directory returns
    // cleaned paths, so an uncleaned dir_ would make the expected texts differ from the results.
    dir_ = CleanPath(buffer.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // The program with every "<D>" replaced by the test's folder.
  std::string Program(std::string_view text) const {
    std::string out(text);
    // The search resumes behind the inserted path, so the replacement itself is not scanned. With
    // dir_ "/tmp/t", "<D>/a" becomes "/tmp/t/a" and the next search starts at 6.
    for (std::size_t at = out.find("<D>"); at != std::string::npos; at = out.find("<D>", at + dir_.size())) {
      out.replace(at, 3, dir_);
    }
    return out;
  }

  std::string Run(std::string_view text) const { return Evaluate(Program(text)); }

  // Rows use EXPECT, so one failing row doesn't hide the others. The message shows the program
  // with "<D>" unexpanded, as it stands in the table.
  void ExpectRows(const std::vector<Row>& rows) const {
    for (const Row& row : rows) {
      std::string got = Run(row.program);
      std::string want = Program(row.want);
      EXPECT_TRUE(Matches(got, want)) << "program: " << row.program << "\n   got: " << got << "\n  want: " << want;
    }
  }

  std::string dir_;
};

TEST_F(PortsTest, RegistersElevenNamesFourOfThemRestricted) {
  // Arity is compared as text: "1|2" is one or two arguments, ">=2" two or more. The same spelling
  // turns up in the wrong-number-of-args errors. The restricted rows are the two open calls,
  // close-port, write-bytes and list-directory.
  struct {
    const char* name;
    const char* arity;
    bool restricted;
  } rows[] = {
      {"open-input-file", "1", true}, {"open-output-file", "1|2", true}, {"close-port", "1", true},
      {"write-bytes", "2", true},     {"write-string", "1|2", false},    {"newline", "0|1", false},
      {"write", "1|2", false},        {"read", "1", false},              {"eof-object?", "1", false},
      {"list-directory", "1|2", true}, {"format", ">=2", false},
  };
  for (const auto& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    // Fatal, because the lines below dereference p.
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_EQ(p->IsRestricted, row.restricted) << row.name;
    EXPECT_FALSE(p->Special) << row.name;
  }
}

TEST_F(PortsTest, WritesReachTheFileInOrder) {
  // write-string emits the raw characters, while write emits a form with quotes and escapes. The
  // bytes 104 105 255 arrive as "hi\xff". In the format call, ~A prints z bare and ~5@S pads the
  // three characters of "q" with its quotes on the left to five, giving two spaces first. The "()"
  // is the value of the final close-port.
  EXPECT_EQ(Run(R"((define p (open-output-file "<D>/out.txt"))
                   (write-string "a\"b" p) (newline p) (write "a\"b" p) (newline p)
                   (write '(1 2.5 "x" sym) p) (write-bytes [104 105 255] p)
                   (format p "~A|~5@S" 'z "q") (close-port p))"),
            "()");
  EXPECT_EQ(Slurp(Path("out.txt")), "a\"b\n\"a\\\"b\"\n(1 2.5 \"x\" sym)hi\xff" "z|  \"q\"");
}

// Each step starts from the content the previous one left, so the order of the steps matters.
TEST_F(PortsTest, OutputFileTruncatesUnlessAppending) {
  Spit(Path("f.txt"), "old content");
  EXPECT_EQ(Run(R"((define p (open-output-file "<D>/f.txt")) (write-string "new" p) (close-port p))"), "()");
  EXPECT_EQ(Slurp(Path("f.txt")), "new");
  EXPECT_EQ(Run(R"((define p (open-output-file "<D>/f.txt" #t)) (write-string "+more" p) (close-port p))"), "()");
  EXPECT_EQ(Slurp(Path("f.txt")), "new+more");
  // Only #f and nil are false.
  EXPECT_EQ(Run(R"((define p (open-output-file "<D>/f.txt" 0)) (write-string "!" p) (close-port p))"), "()");
  EXPECT_EQ(Slurp(Path("f.txt")), "new+more!");
  EXPECT_EQ(Run(R"((define p (open-output-file "<D>/f.txt" nil)) (write-string "reset" p) (close-port p))"), "()");
  EXPECT_EQ(Slurp(Path("f.txt")), "reset");
}

TEST_F(PortsTest, CreatedFilesGetReadWriteForAllLessTheMask) {
  // 0666 without the bits of 027 is 0640, the mode expected below. The mask belongs to the whole
  // process, so it is put back before any assertion can leave the test.
  mode_t old = ::umask(027);
  std::string got = Run(R"((close-port (open-output-file "<D>/made.txt")))");
  ::umask(old);
  EXPECT_EQ(got, "()");
  struct stat status;
  ASSERT_EQ(::stat(Path("made.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// The six reads sit in one argument list, so the expected order also relies on arguments being
// evaluated from left to right. The comment in the file yields no value, and reading past the end
// keeps returning the same marker.
TEST_F(PortsTest, ReadGivesExpressionsThenEndOfFileForEver) {
  Spit(Path("in.lisp"), "1 (2 3)\n; comment\n\"s\" [1 2]");
  EXPECT_EQ(Run(R"((define p (open-input-file "<D>/in.lisp"))
                   (list (read p) (read p) (read p) (read p) (read p) (read p)))"),
            "(1 (2 3) \"s\" [1 2] __EOF__ __EOF__)");
  // Four reads use up the file and the fifth meets the end. The quoted symbol __EOF__ counts as
  // the end marker too, but a string with the same letters does not.
  EXPECT_EQ(Run(R"((define p (open-input-file "<D>/in.lisp"))
                   (read p) (read p) (read p) (read p)
                   (list (eof-object? (read p)) (eof-object? '__EOF__) (eof-object? 1) (eof-object? "__EOF__")))"),
            "(#t #t #f #f)");
}

// All items stand on one line and the reads alternate. A port that dropped the rest of its line
// after a read, or shared its buffer with the other port, would lose or mix items.
TEST_F(PortsTest, EachPortKeepsItsOwnPlaceBetweenReads) {
  Spit(Path("a.lisp"), "a1 a2 a3");
  Spit(Path("b.lisp"), "b1 b2 b3");
  EXPECT_EQ(Run(R"((define a (open-input-file "<D>/a.lisp")) (define b (open-input-file "<D>/b.lisp"))
                   (list (read a) (read b) (read b) (read a) (read a) (read b) (read a)))"),
            "(a1 b1 b2 a2 a3 b3 __EOF__)");
}

TEST_F(PortsTest, ASyntaxErrorIsTheReadsError) {
  Spit(Path("bad.lisp"), "(1 2");
  std::string got = Run(R"((read (open-input-file "<D>/bad.lisp")))");
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_NE(got.find("Unexpected EOF"), std::string::npos) << got;
}

TEST_F(PortsTest, ClosedPortsFailToReadAndWrite) {
  Spit(Path("in.lisp"), "1 2");
  // Closing twice is allowed and still gives (). Writing after the close fails with the path in
  // the message, through format as well as write-string.
  ExpectRows({
      {R"((define p (open-input-file "<D>/in.lisp")) (read p) (close-port p) (close-port p))", "()"},
      {R"((define p (open-output-file "<D>/o.txt")) (close-port p) (write-string "x" p))",
       "error: write <D>/o.txt: file already closed"},
      {R"((define p (open-output-file "<D>/o.txt")) (close-port p) (format p "x"))",
       "error: write <D>/o.txt: file already closed"},
  });
  // The 2 is still unread when the port closes, so read must report the closed file rather than
  // hand out text that was already buffered.
  EXPECT_TRUE(Matches(Run(R"((define p (open-input-file "<D>/in.lisp")) (read p) (close-port p) (read p))"),
                      "error: read " + Path("in.lisp") + ": file already closed"));
}

TEST_F(PortsTest, WritingToAPortOpenedForReadingIsTheSystemsError) {
  Spit(Path("in.lisp"), "1");
  // The open succeeds, and it is the write that fails. Only the prefix and the path are checked,
  // not the system's wording.
  std::string got = Run(R"((write-string "x" (open-input-file "<D>/in.lisp")))");
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_NE(got.find(Path("in.lisp")), std::string::npos) << got;
}

TEST_F(PortsTest, OpeningFailuresCarryTheSystemsError) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // A folder gives two different messages: the system lets it be opened for reading, so the
  // regular-file rule has to refuse it, while opening it for writing fails with the system's own
  // "Is a directory".
  ExpectRows({
      {R"((open-input-file "<D>/missing.txt"))", "error: open <D>/missing.txt: No such file or directory"},
      {R"((open-output-file "<D>/no/such/dir/x.txt"))", "error: open <D>/no/such/dir/x.txt: No such file or directory"},
      {R"((open-input-file ""))", "error: open : No such file or directory"},
      // Ports are regular files: a folder, a pipe or a device is refused at once
      // (a pipe without a writer would otherwise block the task for ever).
      {R"((open-input-file "<D>/sub"))", "error: open <D>/sub: not a regular file"},
      {R"((open-input-file "<D>/fifo"))", "error: open <D>/fifo: not a regular file"},
      {R"((open-input-file "/dev/zero"))", "error: open /dev/zero: not a regular file"},
      {R"((open-output-file "/dev/null"))", "error: open /dev/null: not a regular file"},
      {R"((open-output-file "<D>/sub"))", "error: open <D>/sub: Is a directory"},
  });
}

TEST_F(PortsTest, ANameWithANulByteIsRefusedNotCut) {
  Spit(Path("a"), "1");
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "test");
  // The explicit length 5 keeps the NUL and the ".txt" behind it; without it the string would end
  // at the NUL. Cut there, the name would be that of the existing file "a", so the first open
  // would succeed and the second would empty it. The final Slurp checks that "a" kept its content.
  env->BindTo(Intern("name"), MakeStringCell(Path("a") + std::string("\0.txt", 5)));
  std::string got = Evaluate("(open-input-file name)", env);
  EXPECT_TRUE(got.ends_with("Invalid argument")) << got;
  got = Evaluate("(open-output-file name)", env);
  EXPECT_TRUE(got.ends_with("Invalid argument")) << got;
  EXPECT_EQ(Slurp(Path("a")), "1");
}

TEST_F(PortsTest, TypeErrors) {
  Spit(Path("in.lisp"), "1");
  // Some messages name something other than the primitive called: open-input-file reports as
  // open-input-port, open-output-file as open-output-port and write-bytes as write. The last two
  // rows fail on the argument count, before any type matters.
  ExpectRows({
      {R"((open-input-file 'x))", "error: open-input-port expects its argument to be a string"},
      {R"((open-output-file 1))", "error: open-output-port expects its argument to be a string"},
      {R"((close-port "p"))", "error: close-port expects its argument be a port"},
      {R"((write-bytes "ab" 1))", "error: write expects its first argument to be a bytearray"},
      {R"((write-bytes [1] 1))", "error: write expects its second argument be a port"},
      {R"((write-string 1))", "error: write-string expects its first argument to be a string"},
      {R"((write-string "x" 1))", "error: write-string expects its second argument be a port"},
      {R"((newline 5))", "error: newline expects its argument be a port"},
      {R"((write 1 2))", "error: write expects its second argument be a port"},
      {R"((read "<D>/in.lisp"))", "error: read expects its argument be a port"},
      {R"((write))", "error: Wrong number of args to write. Expected 1|2 but got 0.\n"},
      {R"((newline 1 2))", "error: Wrong number of args to newline. Expected 0|1 but got 2.\n"},
  });
}

TEST_F(PortsTest, RestrictedEnvironmentsCannotOpenCloseOrWriteBytes) {
  Spit(Path("in.lisp"), "1");
  SymbolTableFrame* sandbox = NewSymbolTableFrameBelow(Global, "sandbox");
  sandbox->SetRestricted(true);
  for (const char* name : {"open-input-file", "open-output-file", "close-port", "write-bytes"}) {
    // Two arguments are one too many for open-input-file and close-port, yet the restriction
    // message is expected, so that check has to come before the argument count.
    std::string program = fmt::format("({} \"{}\" 1)", name, Path("in.lisp"));
    std::string got = Evaluate(program, sandbox);
    EXPECT_TRUE(got.ends_with(fmt::format("The {} primitive is restricted from execution in this environment\n", name)))
        << got;
  }
  // The unrestricted ones work there, on a port handed in.
  SymbolTableFrame* outside = NewSymbolTableFrameBelow(Global, "outside");
  // The sandbox can't open a file itself, so the port is made in a sibling environment and the
  // value is bound into the sandbox.
  ASSERT_EQ(Evaluate(Program(R"((define p (open-output-file "<D>/w.txt")))"), outside), "<port: " + Path("w.txt") + ">");
  sandbox->BindTo(Intern("p"), outside->ValueOf(Intern("p")));
  EXPECT_EQ(Evaluate(R"((write-string "from the sandbox" p))", sandbox), "()");
  // The port is still open here, so the text must have reached the file without waiting for a
  // close.
  EXPECT_EQ(Slurp(Path("w.txt")), "from the sandbox");
}

TEST_F(PortsTest, StandardOutputIsTheDefault) {
  ::testing::internal::CaptureStdout();
  std::string value = Run(R"((write-string "a\"b") (newline) (write "a\"b") (newline))");
  // Capturing ends before the checks, so that their failure messages are not swallowed.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, "()");
  EXPECT_EQ(out, "a\"b\n\"a\\\"b\"\n");
}

TEST_F(PortsTest, FormatErrorLeavesThePortUntouched) {
  // The second ~A has no argument. By then "text 1 " could already have been produced, but none of
  // it may reach the file.
  EXPECT_TRUE(Run(R"((define p (open-output-file "<D>/f.txt")) (format p "text ~A ~A" 1))").starts_with("error: "));
  EXPECT_EQ(Slurp(Path("f.txt")), "");
}

TEST_F(PortsTest, TasksSharingAPortWriteWholeTexts) {
  // Joining the tasks before close-port matters: a writer still running would otherwise hit a
  // closed port. Each text holds its tag, number and newline in a single format call, which is the
  // unit that must not be split.
  ASSERT_EQ(Run(R"((define out (open-output-file "<D>/shared.txt"))
                   (define (writer p tag) (do ((i 0 (+ i 1))) ((== i 200) 'done) (format out "~A-~A|line~%" tag i)))
                   (define tasks (map (lambda (tag) (fork writer tag)) '(a b c d)))
                   (map join tasks)
                   (close-port out))"),
            "()");
  std::ifstream in(Path("shared.txt"));
  std::map<std::string, int> next;  // each task's lines come in its own order
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::size_t dash = line.find('-');
    ASSERT_NE(dash, std::string::npos) << line;
    std::string tag = line.substr(0, dash);
    // A tag's counter starts at 0 when first seen, so the first line from b must be "b-0|line" and
    // the next "b-1|line". A torn, lost or reordered line breaks the match.
    EXPECT_EQ(line, fmt::format("{}-{}|line", tag, next[tag]++));
  }
  EXPECT_EQ(lines, 800);
}

// The directory iterator holds a descriptor of its own, which is counted too. It is in both
// numbers of a comparison, so it cancels out.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(PortsTest, PortsDroppedWithoutClosingGiveBackTheirDescriptors) {
  Spit(Path("in.lisp"), "1");
  std::size_t before = OpenDescriptors();
  ASSERT_EQ(Run(R"((define (open-many n) (if (> n 0) (begin (open-input-file "<D>/in.lisp") (open-many (- n 1))) 'done))
                   (open-many 200))"),
            "done");
  // 200 ports were opened, but a collection during the run may already have closed some, hence the
  // lower bound of 150.
  EXPECT_GE(OpenDescriptors(), before + 150);
  // A collection finds unreachable ports and GC_invoke_finalizers runs the finalizers that are
  // ready. Several rounds are made because objects that hang on one another may become ready only
  // in a later collection.
  for (int i = 0; i < 4; ++i) {
    base::gc::Collect();
    GC_invoke_finalizers();
  }
  // The collector scans conservatively, so a stray word may keep a few.
  EXPECT_LT(OpenDescriptors(), before + 20);
}

// ---- list-directory -------------------------------------------------------------

class ListDirectoryTest : public PortsTest {
 protected:
  void SetUp() override {
    // The base step comes first because Path needs dir_.
    PortsTest::SetUp();
    ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("d/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("d/empty").c_str(), 0755), 0);
    // "\xc3\xa9" is é in UTF-8. Its first byte lies above ASCII, so it sorts last in the listings.
    for (const char* name : {"d/b", "d/a", "d/.h", "d/x.txt", "d/y.txt", "d/B", "d/\xc3\xa9", "d/[lit]", "d/sub/c.txt",
                             "d/sub/.d.txt"}) {
      Spit(Path(name), "");
    }
  }
};

// Byte order puts "." before "B", "[" and then the small letters. Without a pattern, hidden names
// are listed, but not "." and "..".
TEST_F(ListDirectoryTest, PatternsMatchNamesInByteOrder) {
  ExpectRows({
      {R"((list-directory "<D>/d"))",
       R"(("<D>/d/.h" "<D>/d/B" "<D>/d/[lit]" "<D>/d/a" "<D>/d/b" "<D>/d/empty" "<D>/d/sub" "<D>/d/x.txt" "<D>/d/y.txt" "<D>/d/é"))"},
      {R"((list-directory "<D>/d" "*.txt"))", R"(("<D>/d/x.txt" "<D>/d/y.txt"))"},
      {R"((list-directory "<D>/d" ".*"))", R"(("<D>/d/.h"))"},
      {R"((list-directory "<D>/d" "?"))", R"(("<D>/d/B" "<D>/d/a" "<D>/d/b" "<D>/d/é"))"},
      {R"((list-directory "<D>/d" "[ab]"))", R"(("<D>/d/a" "<D>/d/b"))"},
      {R"((list-directory "<D>/d" "[a-cA-C]"))", R"(("<D>/d/B" "<D>/d/a" "<D>/d/b"))"},
      {R"((list-directory "<D>/d" "[^a-z]"))", R"(("<D>/d/B" "<D>/d/é"))"},
      {R"((list-directory "<D>/d" "[é]"))", R"(("<D>/d/é"))"},
      {R"((list-directory "<D>/d" "\\[lit]"))", R"(("<D>/d/[lit]"))"},
      {R"((list-directory "<D>/d" "[[]lit[]]"))", "error: list-directory: syntax error in pattern: \"[[]lit[]]\""},
      {R"((list-directory "<D>/d" "[\\[]lit[\\]]"))", R"(("<D>/d/[lit]"))"},
      {R"((list-directory "<D>/d" "*t*t"))", R"(("<D>/d/x.txt" "<D>/d/y.txt"))"},
      {R"((list-directory "<D>/d" "*/*.txt"))", R"(("<D>/d/sub/.d.txt" "<D>/d/sub/c.txt"))"},
      {R"((list-directory "<D>/d" "s?b/c*"))", R"(("<D>/d/sub/c.txt"))"},
      {R"((list-directory "<D>/d" "a"))", R"(("<D>/d/a"))"},
      {R"((list-directory "<D>/d" "nope"))", "()"},
      {R"((list-directory "<D>/d" "*.none"))", "()"},
      {R"((list-directory "<D>/missing"))", "()"},
      {R"((list-directory "<D>/d/a"))", "()"},
      {R"((list-directory '<D>/d "[ab]"))", R"(("<D>/d/a" "<D>/d/b"))"},
      {R"((list-directory "<D>/d" 'b))", R"(("<D>/d/b"))"},
  });
}

// ".." removes the element before it in the text alone. The pattern is joined to the directory
// before cleaning: "<D>/d/sub/" with "../a" becomes "<D>/d/a".
TEST_F(ListDirectoryTest, PathsAreCleanedLexically) {
  ExpectRows({
      {R"((list-directory "<D>//d/./sub/../" "*.txt"))", R"(("<D>/d/x.txt" "<D>/d/y.txt"))"},
      {R"((list-directory "<D>/d/sub/" "../a"))", R"(("<D>/d/a"))"},
      {R"((list-directory "<D>/d" "sub//./c.txt"))", R"(("<D>/d/sub/c.txt"))"},
  });
}

TEST_F(ListDirectoryTest, MalformedPatternsFailOnceANameIsTested) {
  ExpectRows({
      {R"((list-directory "<D>/d" "["))", "error: list-directory: syntax error in pattern: \"[\""},
      {R"((list-directory "<D>/d" "a\\"))", "error: list-directory: syntax error in pattern: \"a\\\""},
      {R"((list-directory "<D>/d" "[]"))", "error: list-directory: syntax error in pattern: \"[]\""},
      {R"((list-directory "<D>/d" "[a-"))", "error: list-directory: syntax error in pattern: \"[a-\""},
      {R"((list-directory "<D>/d" "[^]"))", "error: list-directory: syntax error in pattern: \"[^]\""},
      // Nothing to test the pattern against: no error.
      {R"((list-directory "<D>/missing" "["))", "()"},
      {R"((list-directory "<D>/d/empty" "["))", "()"},
  });
}

TEST_F(ListDirectoryTest, AnEmptyDirectorySearchesTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is restored before the checks.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(Path("d"));
  std::string names = Evaluate(R"((list-directory "" "*.txt"))");
  // A directory that is a number behaves like "", unlike a symbol, which is taken as a name.
  // Results carry no "./" prefix.
  std::string other = Evaluate(R"((list-directory 5 "?"))");
  std::string all = Evaluate(R"((list-directory nil))");
  std::filesystem::current_path(previous);
  EXPECT_EQ(names, R"(("x.txt" "y.txt"))");
  EXPECT_EQ(other, R"(("B" "a" "b" "é"))");
  EXPECT_EQ(all, R"((".h" "B" "[lit]" "a" "b" "empty" "sub" "x.txt" "y.txt" "é"))");
}

// ".." cancels the element before it, is dropped at the root and is kept when nothing is left to
// cancel: in "a/b/../../.." two of them use up b and a, and the third remains as "..". "*" is an
// ordinary element here.
TEST(PathTest, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "."},          {".", "."},          {"a/b", "a/b"},     {"a//b", "a/b"},     {"a/./b", "a/b"},
      {"a/b/", "a/b"},    {"a/../b", "b"},     {"a/..", "."},      {"../a", "../a"},    {"../../a/..", "../.."},
      {"/..", "/"},       {"/../a", "/a"},     {"//a//", "/a"},    {"a/b/../../..", ".."}, {"/", "/"},
      {"./*", "*"},       {"a/*/../b", "a/b"},
  };
  for (const auto& row : rows) EXPECT_EQ(CleanPath(row.in), row.out) << row.in;
}

// The whole name must match, so "a*b" rejects "axxbc" for its leftover c. "*" may match nothing
// and also takes a leading dot.
TEST(PatternTest, MatchElement) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } rows[] = {
      {"*", "", true},         {"*", ".hidden", true},   {"a*b", "ab", true},      {"a*b", "axxb", true},
      {"a*b", "axxbc", false}, {"a*b*c", "abxbc", true}, {"?", "", false},         {"??", "é", false},
      {"?", "é", true},        {"[a-c]x", "bx", true},   {"[^a-c]x", "bx", false}, {"[^a-c]x", "dx", true},
      {"\\*", "*", true},      {"\\*", "a", false},      {"a\\?", "a?", true},     {"[\\-]", "-", true},
      {"*.txt", "a.txt", true}, {"*.txt", "a.txt.bak", false}, {"**a", "ba", true}, {"[é-ê]", "ê", true},
  };
  for (const auto& row : rows) {
    base::Result<bool> got = MatchPatternElement(row.pattern, row.name);
    ASSERT_TRUE(got.ok()) << row.pattern << ": " << got.error.message();
    EXPECT_EQ(got.value, row.match) << row.pattern << " vs " << row.name;
  }
  // A "-" at either end of a class is malformed and has to be escaped, as in "[\\-]" above. "[a"
  // and "a\\" fail even though their first part already matches "a".
  for (const char* bad : {"[", "[a", "[a-", "[]", "[^]", "\\", "a\\", "[-a]", "[a-]", "[\\"}) {
    EXPECT_FALSE(MatchPatternElement(bad, "a").ok()) << bad;
  }
}

}  // namespace prims_io_test
}  // namespace ostrum
