/*
 * Checks the tokenizer from three sides: the token rules on texts in memory, the behaviour on
 * files that arrive in small pieces or fail, and the cache that keeps one tokenizer per input file
 * between calls. Most cases turn the token stream into a string such as "int[5] symbol[a]" and
 * compare it with the expected one. A token is looked at with NextToken and stays current until
 * ConsumeToken moves on, so the order of the two calls matters throughout. The file cases share
 * one process-wide cache, which is used under its lock and emptied after each test. The last cases
 * use files in garbage-collected memory to show that the cache does not keep them alive.
 */
#include "ostrum/tokenizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/gc.h"
#include "ostrum/interpreter.h"
#include "ostrum/testing_input_file.h"

namespace ostrum {
namespace {

using ostrum::testing::MemoryInputFile;

// The table is indexed by the enum's value, so its entries have to stay in the order in which
// TokenKind declares its kinds. A kind added in the middle of the enum needs its name at the same
// place here, or later kinds are reported under wrong names.
const char* KindName(TokenKind kind) {
  static const char* const kNames[] = {"illegal", "symbol",   "int",      "hex",    "bin",    "float",
                                       "string",  "quote",    "backquote", "comma", "comma-at", "(",
                                       ")",       "[",        "]",        "{",      "}",      "dot",
                                       "true",    "false",    "comment",  "eof"};
  return kNames[kind];
}

// The text is copied into the result, so the description stays valid after the token has been
// consumed. For the input -5 it gives "int[-5]".
std::string Describe(Tokenizer::Token token) {
  return std::string(KindName(token.kind)) + "[" + std::string(token.lit) + "]";
}

// Every token up to the end of input, as "kind[text]" separated by blanks.
std::string TokensOf(Tokenizer& tokenizer) {
  std::string out;
  // The limit of 200 tokens ends the loop even if a tokenizer stopped making progress and never
  // reported the end. Longer inputs are therefore described by their first 200 tokens. Calling
  // NextToken twice in a round is harmless, because looking does not consume.
  for (int i = 0; i < 200 && tokenizer.NextToken().kind != EofToken; ++i) {
    if (!out.empty()) out += ' ';
    out += Describe(tokenizer.NextToken());
    tokenizer.ConsumeToken();
  }
  return out;
}

// The view is only borrowed here, and both the tokenizer and its input last until the description
// has been built.
std::string TokensOf(std::string_view text) {
  Tokenizer tokenizer(text);
  return TokensOf(tokenizer);
}

class TokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { Initialize(); }
};

// Each row pairs an input with the tokens it must give. A token ends where its own rule stops
// matching, and the rest starts a new one: "1.2.3" is a float up to the second full stop, then the
// symbol ".3". Prefixes are dropped from hex and binary texts, so "0x1F" reads as "1F". An illegal
// character shows its decimal code point, 124 for "|", while an illegal "#" pair shows its
// characters and leaves the second one to be read again, as in "#z".
TEST_F(TokenizerTest, TokenRules) {
  struct Row {
    std::string input;
    std::string tokens;
  } rows[] = {
      // signs and digits
      {"-5", "int[-5]"},
      {"+5", "symbol[+5]"},
      {"-", "symbol[-]"},
      {"--5", "symbol[--5]"},
      {"5-3", "int[5] int[-3]"},
      {"a-1", "symbol[a-1]"},
      {"1a", "int[1] symbol[a]"},
      {"007", "int[007]"},
      {"-0", "int[-0]"},
      {"- 5", "symbol[-] int[5]"},
      // full stops
      {"1.5", "float[1.5]"},
      {"1.", "float[1.]"},
      {"-1.5", "float[-1.5]"},
      {".5", "symbol[.5]"},
      {"-.5", "symbol[-.5]"},
      {"1.2.3", "float[1.2] symbol[.3]"},
      {"1e5", "int[1] symbol[e5]"},
      {"1.5e3", "float[1.5] symbol[e3]"},
      {"1)", "int[1] )[)]"},
      {"1.)", "float[1.] )[)]"},
      // prefixes
      {"0x1F", "hex[1F]"},
      {"0X1F", "int[0] symbol[X1F]"},
      {"-0x10", "int[-0] symbol[x10]"},
      {"0xfg", "hex[f] symbol[g]"},
      {"0x", "hex[]"},
      {"0x)", "hex[] )[)]"},
      {"#xff", "hex[ff]"},
      {"#x", "hex[]"},
      {"#b101", "bin[101]"},
      {"#b102", "bin[10] int[2]"},
      {"#b", "bin[]"},
      {"#t", "true[#t]"},
      {"#f", "false[#f]"},
      {"#true", "true[#t] symbol[rue]"},
      {"#z", "illegal[#z] symbol[z]"},
      {"#T", "illegal[#T] symbol[T]"},
      {"#(", "illegal[#(] ([(]"},
      {"#", "illegal[#\xEF\xBF\xBD]"},
      // dots
      {"a . b", "symbol[a] dot[.] symbol[b]"},
      {"a .b", "symbol[a] symbol[.b]"},
      {"a .)", "symbol[a] symbol[.] )[)]"},
      {"a .\tb", "symbol[a] symbol[.] symbol[b]"},
      {"a .\nb", "symbol[a] symbol[.] symbol[b]"},
      {".", "symbol[.]"},
      {"...", "symbol[...]"},
      // symbols
      {"name:", "symbol[name:]"},
      {"Hello-World!", "symbol[Hello-World!]"},
      {"a\\b", "symbol[a\\b]"},
      {"@x", "symbol[@x]"},
      {"set-car!", "symbol[set-car!]"},
      {"\xC3\xA9t\xC3\xA9", "symbol[\xC3\xA9t\xC3\xA9]"},               // été
      {"\xE2\x86\x92", "symbol[\xE2\x86\x92]"},                         // an arrow (Sm)
      {"a|b", "symbol[a] illegal[124] symbol[b]"},
      // punctuation
      {"'a", "quote['] symbol[a]"},
      {"`a", "backquote[`] symbol[a]"},
      {",a", "comma[,] symbol[a]"},
      {",@a", "comma-at[,@] symbol[a]"},
      {"( ) [ ] { }", "([(] )[)] [[[] ][]] {[{] }[}]"},
      {"(a(b)c)", "([(] symbol[a] ([(] symbol[b] )[)] symbol[c] )[)]"},
      // strings
      {"\"abc\"", "string[abc]"},
      {"\"a\\nb\"", "string[a\nb]"},
      {"\"a\\\\b\"", "string[a\\b]"},
      {"\"a\\\"b\"", "string[a\"b]"},
      {"\"a\\tb\"", "string[atb]"},
      {"\"line\nbreak\"", "string[line\nbreak]"},
      {"\"\"", "string[]"},
      {"\"a\"b", "string[a] symbol[b]"},
      {"\"unterminated", ""},
      {"x \"unterminated", "symbol[x]"},
      {"\"ends in backslash\\", ""},
      // comments and white space
      {"; only a comment", ""},
      {"a ; comment\nb", "symbol[a] symbol[b]"},
      {"a;comment", "symbol[a]"},
      {";one\n;two\n3", "int[3]"},
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"a\xC2\xA0" "b", "symbol[a] symbol[b]"},          // no-break space
      {"a\xC2\x85" "b", "symbol[a] symbol[b]"},          // next line
      {"a\xE3\x80\x80" "b", "symbol[a] symbol[b]"},      // ideographic space
      {"a\xE2\x80\xA8" "b", "symbol[a] symbol[b]"},      // line separator
      // illegal characters
      {"|", "illegal[124]"},
      {"\x01", "illegal[1]"},
      {"\x7F", "illegal[127]"},
      {std::string("a\0b", 3), "symbol[a] illegal[0] symbol[b]"},
      {"\xEF\xBB\xBF" "a", "illegal[65279] symbol[a]"},  // byte order mark (a format character)
      {"\xE2\x80\x8B", "illegal[8203]"},                 // zero-width space
      // numbers of other scripts
      {"\xD9\xA3", "int[\xD9\xA3]"},                      // ARABIC-INDIC DIGIT THREE
      {"1\xD9\xA3" "2", "int[1\xD9\xA3" "2]"},
      {"-\xD9\xA3", "int[-\xD9\xA3]"},
      {"\xC2\xBD", "int[\xC2\xBD]"},                      // VULGAR FRACTION ONE HALF
      {"\xE2\x85\xA2", "int[\xE2\x85\xA2]"},              // ROMAN NUMERAL THREE (a letter number)
  };
  for (const Row& row : rows) {
    // The input is printed with a failure because the rows share this one assertion and would
    // otherwise be hard to tell apart.
    EXPECT_EQ(TokensOf(row.input), row.tokens) << "input: " << row.input;
  }
}

// A malformed sequence gives one U+FFFD for each of its bytes, and U+FFFD counts as a symbol
// character, so neighbouring ones join into a single symbol. For the bytes E2 82 followed by "(",
// that makes one symbol of two replacements, and the parenthesis still comes out as its own token.
TEST_F(TokenizerTest, InvalidUtf8ReadsAsOneReplacementPerByte) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Row {
    std::string input;
    std::string tokens;
  } rows[] = {
      {"\xFF", "symbol[" + kFffd + "]"},
      {"a\xFF" "b", "symbol[a" + kFffd + "b]"},
      {"\xC0\x80", "symbol[" + kFffd + kFffd + "]"},              // overlong NUL
      {"\xED\xA0\x80", "symbol[" + kFffd + kFffd + kFffd + "]"},  // a surrogate
      {"\xE2\x82", "symbol[" + kFffd + kFffd + "]"},              // truncated at the end
      {"\xE2\x82(", "symbol[" + kFffd + kFffd + "] ([(]"},        // truncated before ASCII
      {"\xF4\x90\x80\x80", "symbol[" + kFffd + kFffd + kFffd + kFffd + "]"},  // beyond U+10FFFF
      {"\"\x80\"", "string[" + kFffd + "]"},
      {"\xF0\x9F\x98\x80", "symbol[\xF0\x9F\x98\x80]"},  // an emoji is a symbol (So)
  };
  for (const Row& row : rows) {
    // PrintToString shows the bytes in escaped form, since these inputs are not valid UTF-8 and
    // would not print legibly.
    EXPECT_EQ(TokensOf(row.input), row.tokens) << "input bytes: " << ::testing::PrintToString(row.input);
  }
}

// The classes overlap: a number character is also a symbol character, as with 9 or U+0663, which
// is why digits can continue a name. The last rows, -1 and 0x110000, lie just outside the Unicode
// range and must belong to no class.
TEST_F(TokenizerTest, CharacterClasses) {
  struct Row {
    std::int32_t c;
    bool space, symbol, number;
  } rows[] = {
      {' ', true, false, false},     {'\t', true, false, false},    {0x85, true, false, false},
      {0xA0, true, false, false},    {0x2028, true, false, false},  {0x3000, true, false, false},
      {'a', false, true, false},     {'9', false, true, true},      {0x663, false, true, true},
      {0xBD, false, true, true},     {0x2162, false, true, true},   {'.', false, true, false},
      {'\\', false, true, false},    {'#', false, false, false},    {',', false, false, false},
      {'|', false, false, false},    {0x200B, false, false, false}, {0xE000, false, false, false},
      {0xFFFD, false, true, false},  {-1, false, false, false},     {0x110000, false, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsWhiteSpace(row.c), row.space) << "U+" << std::hex << row.c;
    EXPECT_EQ(isSymbolChar(row.c), row.symbol) << "U+" << std::hex << row.c;
    EXPECT_EQ(IsNumberChar(row.c), row.number) << "U+" << std::hex << row.c;
  }
  // Hex and binary digits are ASCII only, so U+0663 is refused here although it passes as a number
  // character above.
  EXPECT_TRUE(isHexChar('F'));
  EXPECT_TRUE(isHexChar('a'));
  EXPECT_FALSE(isHexChar('g'));
  EXPECT_FALSE(isHexChar(0x663));
  EXPECT_TRUE(isBinaryChar('1'));
  EXPECT_FALSE(isBinaryChar('2'));
}

TEST_F(TokenizerTest, LookaheadAndEndFlags) {
  Tokenizer tokenizer("ab");
  // The first token is read at once; the characters after it are gone.
  EXPECT_EQ(Describe(tokenizer.NextToken()), "symbol[ab]");
  // The end of the characters is reached while a token is still waiting, so isEof alone does not
  // mean that the tokens are used up. A loop over tokens has to test for EofToken instead.
  EXPECT_TRUE(tokenizer.isEof());
  EXPECT_EQ(Describe(tokenizer.NextToken()), "symbol[ab]");  // NextToken does not consume
  tokenizer.ConsumeToken();
  EXPECT_EQ(tokenizer.NextToken().kind, EofToken);
  // Consuming the end token is allowed and yields the end token again.
  tokenizer.ConsumeToken();
  EXPECT_EQ(tokenizer.NextToken().kind, EofToken);

  // Construction has already read "(" as the first token, so the current character is the one
  // after it.
  Tokenizer two("(a b)");
  EXPECT_EQ(two.CurrentCh, 'a');
  EXPECT_EQ(two.NextCh, ' ');
  EXPECT_FALSE(two.isAlmostEof());

  Tokenizer almost("x y");
  EXPECT_EQ(almost.CurrentCh, ' ');
  EXPECT_EQ(almost.NextCh, 'y');
  // Advance moves by one character, not by one token. With "y" current and nothing behind it, the
  // input is almost at its end but not yet there.
  almost.Advance();
  EXPECT_EQ(almost.CurrentCh, 'y');
  EXPECT_TRUE(almost.isAlmostEof());
  EXPECT_FALSE(almost.isEof());
}

TEST_F(TokenizerTest, UnterminatedStringIsNoticed) {
  Tokenizer closed("\"abc\" x");
  // The whole input is read before the flag is checked, because the flag can only be set once the
  // tokenizer has reached the string. In the second text the string comes after the symbol x.
  TokensOf(closed);
  EXPECT_FALSE(closed.sawUnterminatedString());
  Tokenizer open("x \"abc");
  TokensOf(open);
  EXPECT_TRUE(open.sawUnterminatedString());
}

TEST_F(TokenizerTest, LongTokensHaveNoLimit) {
  std::string name(100000, 'x');
  EXPECT_EQ(TokensOf(name), "symbol[" + name + "]");
  std::string text = "\"" + std::string(50000, 'y') + "\"";
  EXPECT_EQ(TokensOf(text), "string[" + std::string(50000, 'y') + "]");
}

TEST_F(TokenizerTest, FileReaderCrossesBufferBoundaries) {
  // Multi-byte characters split across reads of one byte, and a text longer
  // than the read-ahead, come out the same as from memory.
  std::string text;
  // One round is 16 bytes long and mixes characters of one, two and four bytes with a malformed
  // byte. Reads of three bytes do not divide 16, so the cuts fall at a different place from round
  // to round.
  for (int i = 0; i < 3000; ++i) text += "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xFF 12 ";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    MemoryInputFile file(text, chunk);
    Tokenizer tokenizer(std::make_unique<CharacterReader>(&file));
    EXPECT_EQ(TokensOf(tokenizer), TokensOf(text)) << "chunk " << chunk;
  }
}

TEST_F(TokenizerTest, ReadFailureBetweenTokensIsCharacterZero) {
  MemoryInputFile file("abc def", 4096);
  // Offset 4 is the "d": the first token and the blank after it arrive intact, and the failure
  // meets the tokenizer where a new token would begin.
  file.FailFrom(4);
  Tokenizer tokenizer(std::make_unique<CharacterReader>(&file));
  EXPECT_EQ(Describe(tokenizer.NextToken()), "symbol[abc]");
  tokenizer.ConsumeToken();
  EXPECT_EQ(Describe(tokenizer.NextToken()), "illegal[0]");
}

TEST_F(TokenizerTest, ReadFailureInsideStringOrCommentEndsInput) {
  for (const char* text : {"\"abc def ghi\"", "; a comment that goes on\n"}) {
    MemoryInputFile file(text, 2);
    // The failure comes after the string or comment has been opened and before its closing quote
    // or line end. The unfinished part gives no token, so the first token is already the end.
    file.FailFrom(6);
    Tokenizer tokenizer(std::make_unique<CharacterReader>(&file));
    EXPECT_EQ(tokenizer.NextToken().kind, EofToken) << text;
    EXPECT_TRUE(tokenizer.isEof()) << text;
  }
}

class FileTokenizerTest : public TokenizerTest {
 protected:
  void TearDown() override {
    // The cache outlives a single test. An entry left behind could show up as the most recently
    // used file in a later test that expects none.
    ForgetAllFileTokenizers();
  }
  std::string Next(InputFile* file) {
    // The lock covers the lookup and the use of the tokenizer, since the pointer belongs to the
    // shared cache and another call may drop its entry. Only the copied description leaves this
    // function.
    std::lock_guard lock(FileTokenizerLock());
    Tokenizer* tokenizer = NewTokenizerFromFile(file);
    std::string out = Describe(tokenizer->NextToken());
    tokenizer->ConsumeToken();
    return out;
  }
};

TEST_F(FileTokenizerTest, SameFileContinuesWhereItStopped) {
  MemoryInputFile file("a b c");
  EXPECT_EQ(Next(&file), "symbol[a]");
  EXPECT_EQ(Next(&file), "symbol[b]");
  EXPECT_EQ(Next(&file), "symbol[c]");
  EXPECT_EQ(Next(&file), "eof[]");
  EXPECT_EQ(Next(&file), "eof[]");
  EXPECT_EQ(MostRecentlyUsedFile(), &file);
}

TEST_F(FileTokenizerTest, AlternatingFilesNeverLoseOrMixTokens) {
  // With reads of 4096 bytes the first call already takes the whole text from the file, so a2 can
  // come only from the tokenizer kept for that file. One-byte reads cover the opposite case, where
  // the file still holds unread text.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    MemoryInputFile first("a1 a2 a3", chunk);
    MemoryInputFile second("b1 b2", chunk);
    EXPECT_EQ(Next(&first), "symbol[a1]");
    EXPECT_EQ(Next(&second), "symbol[b1]");
    EXPECT_EQ(MostRecentlyUsedFile(), &second);
    EXPECT_EQ(Next(&first), "symbol[a2]");
    EXPECT_EQ(MostRecentlyUsedFile(), &first);
    EXPECT_EQ(Next(&second), "symbol[b2]");
    EXPECT_EQ(Next(&first), "symbol[a3]");
    EXPECT_EQ(Next(&second), "eof[]");
    EXPECT_EQ(Next(&first), "eof[]");
    // Both files end with this round, and those of the next round may get the same addresses, so
    // their entries are dropped first.
    ForgetFileTokenizer(&first);
    ForgetFileTokenizer(&second);
  }
}

TEST_F(FileTokenizerTest, ClosedFileIsNeverContinued) {
  MemoryInputFile file("a b c");
  EXPECT_EQ(Next(&file), "symbol[a]");
  file.Close();
  // Its cached lookahead (b) is not handed out: the closed file is read
  // afresh, and that read fails.
  EXPECT_EQ(Next(&file), "illegal[0]");
}

TEST_F(FileTokenizerTest, AFileAtAnEarlierFilesAddressStartsAfresh) {
  // A file that goes away without being forgotten leaves its tokenizer
  // behind; a new file that gets the same address must not inherit it.
  alignas(MemoryInputFile) unsigned char storage[sizeof(MemoryInputFile)];
  // Building both files in the same storage guarantees the equal address that a heap would give
  // only by chance. The first is destroyed without a call to ForgetFileTokenizer, which is the
  // situation under test.
  auto* first = new (storage) MemoryInputFile("a1 a2 a3");
  EXPECT_EQ(Next(first), "symbol[a1]");
  first->~MemoryInputFile();
  auto* second = new (storage) MemoryInputFile("b1 b2");
  EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(storage));
  EXPECT_EQ(Next(second), "symbol[b1]");
  EXPECT_EQ(Next(second), "symbol[b2]");
  ForgetFileTokenizer(second);
  second->~MemoryInputFile();
}

TEST_F(FileTokenizerTest, TheLeastRecentlyUsedTokenizerMakesRoom) {
  std::vector<std::unique_ptr<MemoryInputFile>> files;
  // The loop makes one file more than the cache can hold; the extra one, at the back, later forces
  // an entry out.
  for (std::size_t i = 0; i <= kMaxFileTokenizers; ++i) {
    files.push_back(std::make_unique<MemoryInputFile>("x" + std::to_string(i) + " y" + std::to_string(i), 1));
  }
  for (std::size_t i = 0; i < kMaxFileTokenizers; ++i) EXPECT_EQ(Next(files[i].get()), "symbol[x" + std::to_string(i) + "]");
  EXPECT_EQ(FileTokenizerCount(), kMaxFileTokenizers);
  // File 0 was used longest ago; touching it again keeps it, so file 1 goes.
  EXPECT_EQ(Next(files[0].get()), "symbol[y0]");
  EXPECT_EQ(Next(files.back().get()), "symbol[x" + std::to_string(kMaxFileTokenizers) + "]");
  EXPECT_EQ(FileTokenizerCount(), kMaxFileTokenizers);
  EXPECT_EQ(Next(files[2].get()), "symbol[y2]");  // still kept
  // File 1 starts afresh after its read-ahead: with one byte per read and
  // four bytes kept ahead, its second symbol was already taken from it.
  EXPECT_EQ(Next(files[1].get()), "eof[]");
}

// A file in collected memory, as ports are; its text is static.
class CollectedFile : public InputFile {
 public:
  explicit CollectedFile(const char* text) : text_(text) {}
  // Hands out at most the requested size and moves the position on. Once the text is used up the
  // count is zero, which marks the end of the file.
  base::Result<std::size_t> ReadSome(char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, std::strlen(text_ + position_));
    std::memcpy(buffer, text_ + position_, n);
    position_ += n;
    return n;
  }
  bool IsOpen() const override { return true; }
  std::string_view DisplayName() const override { return "collected"; }

 private:
  const char* text_;
  std::size_t position_ = 0;
};

std::atomic<int> collected_files{0};
void CountCollected(void*, void*) { collected_files.fetch_add(1); }

// Kept out of line so that the file pointers live in a frame that is gone before the collection
// starts. Inlined, they could linger in the caller's frame, where the conservative scan would take
// them for live references.
__attribute__((noinline)) void ReadFromDroppedFiles(int count) {
  for (int i = 0; i < count; ++i) {
    auto* file = base::gc::New<CollectedFile>("first second");
    GC_register_finalizer_no_order(file, CountCollected, nullptr, nullptr, nullptr);
    std::lock_guard lock(FileTokenizerLock());
    // Consuming the first token leaves a cached tokenizer for this file behind. If that entry held
    // a pointer visible to the collector, the file would stay reachable.
    NewTokenizerFromFile(file)->ConsumeToken();
  }
}

TEST_F(FileTokenizerTest, FilesReadFromCanStillBeCollected) {
  // The reader must not keep a dropped port alive, or its finalizer (which
  // closes the descriptor) would never run.
  collected_files = 0;
  ReadFromDroppedFiles(200);
  // A collection only finds the unreachable files, and GC_invoke_finalizers then runs their
  // callbacks. Repeating the pair picks up files that an earlier round still held back.
  for (int i = 0; i < 3; ++i) {
    base::gc::Collect();
    GC_invoke_finalizers();
  }
  // Conservative scanning may keep a stray one or two alive.
  EXPECT_GE(collected_files.load(), 190);
}

TEST_F(FileTokenizerTest, ForgetDropsOnlyThatFile) {
  MemoryInputFile file("a b c");
  MemoryInputFile other("x");
  EXPECT_EQ(Next(&file), "symbol[a]");
  // This file never had a tokenizer, so forgetting it must change nothing for the other one.
  ForgetFileTokenizer(&other);
  EXPECT_EQ(MostRecentlyUsedFile(), &file);
  ForgetFileTokenizer(&file);
  EXPECT_EQ(MostRecentlyUsedFile(), nullptr);
}

}  // namespace
}  // namespace ostrum
