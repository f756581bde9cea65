// The credentials file: records in file order, key matching, type mismatches, syntax errors
// with their places, and open and read failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "services/credentials.h"
#include "support/test_env.h"

namespace fleet::services {

// Stands in fleet::services, beside the type, because std::vector's comparison and the gtest
// macros find it by argument-dependent lookup; inside the unnamed namespace below they would not.
// A field that is not compared here can decode wrongly without failing a test, so a new field of
// ClientCredentials has to be added both here and in PrintTo.
bool operator==(const ClientCredentials& a, const ClientCredentials& b) {
  return a.Jid == b.Jid && a.Credential == b.Credential && a.Host == b.Host && a.Port == b.Port &&
         a.Ping == b.Ping && a.Certificate == b.Certificate && a.Key == b.Key;
}

// Called by gtest when a comparison fails, found by the same lookup as operator==. It prints the
// same seven fields that are compared, so whatever made two records unequal shows up in the
// message.
void PrintTo(const ClientCredentials& c, std::ostream* os) {
  *os << "{Jid=\"" << c.Jid << "\" Credential=\"" << c.Credential << "\" Host=\"" << c.Host
      << "\" Port=" << c.Port << " Ping=" << c.Ping << " Certificate=\"" << c.Certificate
      << "\" Key=\"" << c.Key << "\"}";
}

namespace {

namespace fs = std::filesystem;
using Records = std::vector<ClientCredentials>;

// What stands at the path when the loader is called: a file with the row's content, nothing, a
// directory, or a file with no permission bits.
enum class Kind { Content, Missing, Directory, Unreadable };

// One row of the table. The expected records and the expected error are independent, and both are
// checked: a type mismatch sets the error while the records around it are still returned.
struct FileCase {
  // Serves as both the file's name and the gtest case name, so it must be unique in the table and
  // made of characters that gtest accepts in a name.
  const char* name;
  // A std::string and not a C string, so that a row can hold NUL bytes by giving the length, as in
  // std::string("[]\0", 3). Unused for Missing and Directory.
  std::string content;
  Records records;
  std::string error;  // "{path}" stands for the file's path
  // Last and with a default, so that rows which simply write their content can leave it out.
  Kind kind = Kind::Content;
};

// Prints the name alone; some rows hold 200000 bytes of content, which would otherwise flood the
// test listing and the failure messages.
void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

// The record that kUnit1Json must decode to. The values follow the field order Jid, Credential,
// Host, Port, Ping; Certificate and Key are left out and stay empty.
const ClientCredentials kUnit1{"unit1", "secret1", "localhost", 5222, 30};
// Ping is 0 because kUnit2Json has no "ping" key, and a missing number decodes as zero.
const ClientCredentials kUnit2{"unit2", "secret2", "127.0.0.1", 5223, 0};
// Its length matters: the text is 82 bytes long, and expected columns are counted from that. In
// NulForElement the "[" and the "," bring the text before the bad byte to 84, hence column 85.
// CutShort takes its first 20 bytes, up to the comma after "unit1", so the input ends at column
// 22. Changing a value here moves those places.
const std::string kUnit1Json =
    R"({"username":"unit1","password":"secret1","host":"localhost","port":5222,"ping":30})";
const std::string kUnit2Json =
    R"({"username":"unit2","password":"secret2","host":"127.0.0.1","port":5223})";

// Expected record for rows in which the user name alone is decoded.
ClientCredentials user(std::string jid) {
  return {std::move(jid), "", "", 0, 0};
}
// Expected record for rows in which the port alone matters; port(0) also stands for a port that
// was refused and kept its zero.
ClientCredentials port(std::int64_t value) {
  return {"", "", "", value, 0};
}

// The rows have three kinds of outcome. A file that loads gives records and no error. A type
// mismatch leaves its field or element at its former value, decoding goes on, and the first
// mismatch is reported: ports 5222.0, "x" and 7 give 0, 0 and 7 with the error for 5222.0. A
// syntax error gives no records at all. Error texts are compared whole, so their wording is part
// of what is tested. Where a literal is split after \xBF, the split keeps the next letter, a hex
// digit, out of the escape.
const FileCase kCases[] = {
    // Files that load.
    {"EmptyArray", " [ ] \n", {}, ""},
    {"TopLevelNull", "null", {}, ""},
    {"RecordsInFileOrder", "[\n" + kUnit1Json + ",\n" + kUnit2Json + "\n]\n", {kUnit1, kUnit2}, ""},
    {"KeysInCapitals",
     R"([{"USERNAME":"unit1","PASSWORD":"secret1","HOST":"localhost","PORT":5222,"PING":30}])",
     {kUnit1},
     ""},
    {"KeysInMixedCaseAndFoldedLongS",
     "[{\"UserName\":\"unit1\",\"pAsSwOrD\":\"secret1\",\"Host\":\"localhost\",\"pOrT\":5222,"
     "\"Pi\\u006eg\":30},{\"u\xC5\xBF"
     "ername\":\"long-s\"}]",
     {kUnit1, user("long-s")},
     ""},
    {"UnknownKeysIgnoredWhateverTheirValue",
     R"([{"username":"unit1","resource":{"username":"inner","port":"x","deep":[{"port":1}]},)"
     R"("nick":["port",7,null],"enabled":true,"weight":1.5e300,"none":null,"usernames":"no",)"
     R"("port":5222}])",
     {{"unit1", "", "", 5222, 0}},
     ""},
    {"MissingPortAndPingAreZero",
     R"([{"username":"unit1","password":"secret1","host":"localhost"}])",
     {{"unit1", "secret1", "localhost", 0, 0}},
     ""},
    {"DuplicateKeysLaterWinsAndNullKeepsValue",
     R"([{"username":"first","username":"second","port":1,"PORT":2,"ping":9,"ping":null}])",
     {{"second", "", "", 2, 9}},
     ""},
    {"NullElementIsEmptyRecord", "[null," + kUnit1Json + ",null]", {{}, kUnit1, {}}, ""},
    {"EscapesInKeysAndValues",
     R"([{"p\u0061ssword":"a\"b\\c\/\u00e9\ud83d\ude00\n","username":"\u0000x"}])",
     {{std::string("\0x", 2), "a\"b\\c/\xC3\xA9\xF0\x9F\x98\x80\n", "", 0, 0}},
     ""},
    {"CertificateAndKeyPaths",
     R"([{"username":"unit1","Certificate":"/c/unit1.pem","KEY":"/k/unit1.key"},)"
     R"({"certificate":null,"key":"k"}])",
     {{"unit1", "", "", 0, 0, "/c/unit1.pem", "/k/unit1.key"}, {"", "", "", 0, 0, "", "k"}},
     ""},
    {"CertificateAsNumber",
     R"([{"username":"unit1","certificate":7}])",
     {user("unit1")},
     "cannot decode number 7 into field ClientCredentials.certificate of type string"},
    {"Int64Limits",
     R"([{"port":9223372036854775807,"ping":-9223372036854775808},{"port":-0}])",
     {{"", "", "", INT64_MAX, INT64_MIN}, port(0)},
     ""},

    // Type mismatches: decoding goes on, the first mismatch is the error.
    {"PortAsStringAmongValidRecords",
     "[" + kUnit1Json + R"(,{"username":"unit3","port":"5222","host":"h"},)" + kUnit2Json + "]",
     {kUnit1, {"unit3", "", "h", 0, 0}, kUnit2},
     "cannot decode string into field ClientCredentials.port of type int64"},
    {"PingAsString",
     R"([{"username":"unit1","ping":"30"}])",
     {user("unit1")},
     "cannot decode string into field ClientCredentials.ping of type int64"},
    {"PortWithFractionFirstMismatchWins",
     R"([{"port":5222.0},{"port":"x"},{"port":7}])",
     {port(0), port(0), port(7)},
     "cannot decode number 5222.0 into field ClientCredentials.port of type int64"},
    {"PortWithExponent",
     R"([{"port":5e3}])",
     {port(0)},
     "cannot decode number 5e3 into field ClientCredentials.port of type int64"},
    {"PortAboveInt64",
     R"([{"port":9223372036854775808}])",
     {port(0)},
     "cannot decode number 9223372036854775808 into field ClientCredentials.port of type int64"},
    {"PingBelowInt64",
     R"([{"ping":-9223372036854775809,"username":"after"}])",
     {user("after")},
     "cannot decode number -9223372036854775809 into field ClientCredentials.ping of type int64"},
    {"NumberForUsername",
     R"([{"username":42,"host":"h"}])",
     {{"", "", "h", 0, 0}},
     "cannot decode number 42 into field ClientCredentials.username of type string"},
    {"ObjectForHostIsSkippedWhole",
     R"([{"host":{"port":1,"host":"inner"},"port":2}])",
     {port(2)},
     "cannot decode object into field ClientCredentials.host of type string"},
    {"ArrayForPasswordAndBoolForPort",
     R"([{"password":["x"],"port":true}])",
     {{}},
     "cannot decode array into field ClientCredentials.password of type string"},
    {"ElementsNotObjects",
     R"(["unit1",5,[{"username":"inner"}],)" + kUnit1Json + "]",
     {{}, {}, {}, kUnit1},
     "cannot decode string into value of type ClientCredentials"},
    {"TopLevelObject",
     kUnit1Json,
     {},
     "cannot decode object into value of type []ClientCredentials"},
    {"TopLevelNumber", " 5 ", {}, "cannot decode number 5 into value of type []ClientCredentials"},

    // Syntax errors: nothing is decoded.
    {"EmptyFile", "", {}, "unexpected end of JSON input"},
    {"WhiteSpaceOnly", " \t\r\n ", {}, "unexpected end of JSON input"},
    {"CutShort",
     "[" + kUnit1Json.substr(0, 20),
     {},
     "syntax error while parsing object key - unexpected end of input; expected string literal "
     "(line 1, column 22)"},
    {"ByteOrderMark",
     "\xEF\xBB\xBF[]",
     {},
     "syntax error while parsing value - unexpected byte-order mark; expected '[', '{', or a "
     "literal (line 1, column 1)"},
    {"TrailingText",
     "[" + kUnit1Json + "]\n x",
     {},
     "syntax error while parsing value - invalid literal; last read: 'x'; expected end of input "
     "(line 2, column 2)"},
    {"SecondTopLevelValue",
     "[] []",
     {},
     "syntax error while parsing value - unexpected '['; expected end of input (line 1, column 4)"},
    {"TrailingComma",
     "[1,]",
     {},
     "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal (line 1, "
     "column 4)"},
    {"MissingColon",
     R"([{"username" "a"}])",
     {},
     "syntax error while parsing object separator - unexpected string literal; expected ':' (line "
     "1, column 16)"},
    {"LeadingZero",
     "[\n  {\"port\": 01}\n]",
     {},
     "syntax error while parsing object - unexpected number literal; expected '}' (line 2, column "
     "13)"},
    {"SingleQuotes",
     "[{'port':1}]",
     {},
     "syntax error while parsing object key - invalid literal; last read: '''; expected string "
     "literal (line 1, column 3)"},
    {"BadLiteral",
     "[tru]",
     {},
     "syntax error while parsing value - invalid literal; last read: ']' (line 1, column 5)"},
    {"RawTabInString",
     "[\"a\tb\"]",
     {},
     "syntax error while parsing value - invalid string: control character U+0009 (HT) must be "
     "escaped to \\u0009 or \\t; last read: '<U+0009>' (line 1, column 4)"},
    {"InvalidUtf8InString",
     "[{\"username\":\"\xFF\"}]",
     {},
     "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
     "'<0xFF>' (line 1, column 15)"},
    {"UnpairedSurrogate",
     R"([{"username":"\ud800x"}])",
     {},
     "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
     "followed by U+DC00..U+DFFF; last read: 'x' (line 1, column 21)"},
    {"BadEscape",
     R"(["\x"])",
     {},
     "syntax error while parsing value - invalid string: forbidden character after backslash; "
     "last read: 'x' (line 1, column 4)"},
    {"NumberBeyondDouble",
     R"([{"extra":1e400}])",
     {},
     "number overflow parsing '1e400' (line 1, column 15)"},

    {"LoneLowSurrogate",
     R"(["\udc00"])",
     {},
     "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow "
     "U+D800..U+DBFF; last read: '0' (line 1, column 8)"},
    {"PartialByteOrderMark",
     "\xEF\xBB[]",
     {},
     "syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given; last read: "
     "'[' (line 1, column 2)"},
    // The reader takes a NUL byte for the end of the text; it is refused wherever it stands.
    {"NulAfterValue",
     std::string("[]\0", 3),
     {},
     "syntax error while parsing value - unexpected NUL byte; expected end of input (line 1, "
     "column 3)"},
    {"NulForElement",
     "[" + kUnit1Json + "," + std::string(1, '\0') + "]",
     {},
     "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal "
     "(line 1, column 85)"},
    {"NulInString",
     std::string("[\"a\0\"]", 6),
     {},
     "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be "
     "escaped to \\u0000; last read: '<U+0000>' (line 1, column 4)"},
    // A string's error shows its offending character alone, never the text before it.
    {"PasswordCutShort",
     R"([{"username":"unit1","password":"secr)",
     {},
     "syntax error while parsing value - invalid string: missing closing quote (line 1, column "
     "38)"},
    {"LineFeedInPassword",
     "[{\"password\":\"se\ncret\"}]",
     {},
     "syntax error while parsing value - invalid string: control character U+000A (LF) must be "
     "escaped to \\u000A or \\n; last read: '<U+000A>' (line 1, column 17)"},
    // Nesting is bounded by memory, not by the call stack.
    {"DeeplyNestedArrays",
     std::string(100000, '[') + std::string(100000, ']'),
     {{}},
     "cannot decode array into value of type ClientCredentials"},
    {"DeeplyNestedUnclosed",
     std::string(100000, '['),
     {},
     "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
     "(line 1, column 100001)"},

    // Open and read failures.
    {"MissingFile", "", {}, "open {path}: no such file or directory", Kind::Missing},
    {"Directory", "", {}, "read {path}: is a directory", Kind::Directory},
    {"UnreadableFile", "[]", {}, "open {path}: permission denied", Kind::Unreadable},
};

class CredentialsFile : public ::testing::TestWithParam<FileCase> {
 protected:
  // Creates the directory on each call, so cases can run alone or in any order; an existing
  // directory is not an error.
  static fs::path dir() {
    fs::path d = fs::path(test::workDir()) / "credentials";
    fs::create_directories(d);
    return d;
  }

  // Binary mode keeps line ends, NULs and ill-formed bytes exactly as the row gives them, which
  // the expected columns depend on. The temporary stream is closed at the end of the statement, so
  // the content is on file before the loader opens it.
  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
};

// Prepares the path according to the row's kind, loads it, then compares error text, error flag
// and records. These are EXPECT checks, so one failing run shows all the differences together.
TEST_P(CredentialsFile, LoadsRecordsOrFailsWithText) {
  const FileCase& c = GetParam();
  fs::path path = dir() / (std::string(c.name) + ".json");
  // Clears what an earlier run left. It has to be remove_all, since the path may be a directory,
  // and it must come before the switch: Missing relies on it, and an old file without permissions
  // could not be opened for writing again.
  fs::remove_all(path);
  switch (c.kind) {
    case Kind::Content:
      write(path, c.content);
      break;
    case Kind::Missing:
      break;
    // A directory can be opened for reading; it is the read that fails, which is why this row's
    // error begins with "read" where the other two begin with "open".
    case Kind::Directory:
      fs::create_directories(path);
      break;
    case Kind::Unreadable:
      // Permission bits do not stop root, so the open would succeed and the expected error would
      // never come. GTEST_SKIP also returns from the test, before the file is written.
      if (::geteuid() == 0) GTEST_SKIP() << "root can read any file";
      write(path, c.content);
      // Has to follow the write, which could not open the file once its permissions are gone.
      fs::permissions(path, fs::perms::none);
      break;
  }

  auto [records, err] = getClientConfigsFromFile(path.string());

  std::string expected = c.error;
  // The path is known only at run time, so it is put in here, 6 being the length of "{path}".
  // Errors without the mark, such as syntax errors, are compared as they stand.
  if (auto at = expected.find("{path}"); at != std::string::npos)
    expected.replace(at, 6, path.string());
  EXPECT_EQ(err.text(), expected);
  // Ties the flag to the text: an error with an empty message would pass the text comparison
  // alone.
  EXPECT_EQ(static_cast<bool>(err), !expected.empty());
  EXPECT_EQ(records, c.records);
}

// Names each case after its row, giving for instance
// Cases/CredentialsFile.LoadsRecordsOrFailsWithText/EmptyArray, so a single row can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Cases, CredentialsFile, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CredentialsFileSize, HundredThousandRecordsInOrder) {
  constexpr int kCount = 100000;
  std::string text = "[\n";
  for (int i = 0; i < kCount; ++i) {
    // The separator goes before every record but the first, since a trailing comma would be a
    // syntax error.
    if (i) text += ",\n";
    // Each record differs from its neighbours, so a lost or swapped one is noticed. Record 8, for
    // example, is unit8 with password pw8, port 5222 + 8 % 7 = 5223 and ping 8.
    text += "  {\"username\": \"unit" + std::to_string(i) + "\", \"password\": \"pw" +
            std::to_string(i) +
            "\", \"host\": \"localhost\", \"port\": " + std::to_string(5222 + i % 7) +
            ", \"ping\": " + std::to_string(i) + "}";
  }
  text += "\n]\n";
  const fs::path path = fs::path(test::workDir()) / "credentials" / "large.json";
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

  auto [records, err] = getClientConfigsFromFile(path.string());
  ASSERT_FALSE(err) << err.text();
  // Stops the test on a wrong count, because the loop below indexes records up to kCount.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const ClientCredentials expected{"unit" + std::to_string(i), "pw" + std::to_string(i),
                                     "localhost", 5222 + i % 7, i};
    // An ASSERT, so that a shift in the order reports the first wrong record and not up to 100000
    // of them.
    ASSERT_EQ(records[i], expected) << "record " << i;
  }
}

// A file without end is decoded as it is read: it fails at its first byte that cannot be
// JSON, or at the bound, with what is kept bounded, instead of being read until memory runs
// out.
TEST(CredentialsFileWithoutEnd, FailsAtItsFirstBadByteOrAtTheBound) {
  ::signal(SIGPIPE, SIG_IGN);  // the writers below learn of the reader's end from EPIPE
  const fs::path dir = fs::path(test::workDir()) / "credentials";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string head;  // written once, then `repeat` until the reader goes
    std::string repeat;
    // The bound passed to the loader. 1 << 20 is the 1048576 named in the expected errors, and
    // keeps the rows that must reach the bound short.
    std::size_t maxBytes;
    std::string error;  // "{path}" stands for the FIFO's path
  } cases[] = {
      {"EndlessLetters", "[" + kUnit1Json + ",", "y\n", kMaxCredentialsBytes,
       "syntax error while parsing value - invalid literal; last read: 'y' (line 1, column 85)"},
      {"EndlessNuls", "[", std::string(4096, '\0'), kMaxCredentialsBytes,
       "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal "
       "(line 1, column 2)"},
      {"EndlessWhiteSpace", "[", std::string(4096, ' '), 1 << 20,
       "read {path}: larger than 1048576 bytes"},
      {"EndlessRecords", "[", kUnit1Json + ",", 1 << 20, "read {path}: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = dir / (std::string("endless-") + c.name);
    // A FIFO left by an interrupted run would make mkfifo fail, because the path would already
    // exist.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << errno;
    // Opening a FIFO blocks until its other end is opened too, so writer and reader need separate
    // threads. The lambda refers to fifo and c, which outlive it because the thread is joined
    // within the same pass of the loop.
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // Turns false at the first failed write. Once the reader has closed its end, write returns
      // -1 with EPIPE, and that ends the loop below.
      bool open = ::write(fd, c.head.data(), c.head.size()) > 0;
      // Bounded by the reader: it stops within a few megabytes of any case.
      for (int i = 0; open && i < 1000000; ++i)
        open = ::write(fd, c.repeat.data(), c.repeat.size()) > 0;
      ::close(fd);
    });
    // In EndlessRecords over 12000 good records go by before the bound is reached, yet the result
    // must hold none of them: passing the bound fails the whole load, unlike a type mismatch.
    auto [records, err] = getClientConfigsFromFile(fifo.string(), c.maxBytes);
    // Returns once the loader has closed the FIFO and the writer's next write has failed. It must
    // come before the thread object goes out of scope, as destroying a joinable thread ends the
    // program.
    writer.join();
    std::string expected = c.error;
    if (auto at = expected.find("{path}"); at != std::string::npos)
      expected.replace(at, 6, fifo.string());
    EXPECT_EQ(err.text(), expected);
    EXPECT_TRUE(records.empty());
    fs::remove(fifo);
  }
  // /dev/zero itself: the first byte is refused.
  auto [records, err] = getClientConfigsFromFile("/dev/zero");
  EXPECT_EQ(err.text(),
            "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a "
            "literal (line 1, column 1)");
  EXPECT_TRUE(records.empty());
}

// A file is read in pieces: an error whose character lies across the end of a piece, after
// lines that have been let go, reads exactly as it does for the same text held whole.
TEST(CredentialsFileWithoutEnd, AnErrorAcrossTheReadsPiecesReadsAsForTheWholeText) {
  const fs::path path = fs::path(test::workDir()) / "credentials" / "pieces.json";
  fs::create_directories(path.parent_path());
  // Characters of one, two and three bytes, then a NUL and a byte that is never valid in UTF-8, so
  // that the error is reached by different ways and with different numbers of bytes to carry over.
  for (const std::string& bad :
       std::vector<std::string>{"x", "\xC3\xA9", "\xE2\x82\xAC", std::string(1, '\0'), "\xFF"}) {
    // The offset of the bad character's first byte, from three before 65536 to three after. At
    // 65535 a two-byte character has one byte on each side of that mark; at 65534 a three-byte one
    // has two before it and one after.
    for (std::size_t at = 65533; at <= 65539; ++at) {
      std::string text = "[\n";
      while (text.size() + 3 <= at) text += " \n ";
      // The loop above adds whole groups of three bytes and stops at most two short of the offset;
      // spaces fill the rest. For 65533 it stops at 65531 and two spaces follow. The many line
      // feeds make the expected line number large, so a reader that lost count would show it.
      text.append(at - text.size(), ' ');
      text += bad + "]";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      auto [records, err] = getClientConfigsFromFile(path.string());
      // Decoding the same text from memory supplies the expected message, so no line or column has
      // to be worked out here.
      const auto whole = decodeClientConfigs(text);
      // Without this, two empty messages would compare equal and the case would pass with no error
      // at all.
      ASSERT_TRUE(err) << at;
      EXPECT_EQ(err.text(), whole.second.text()) << "at " << at;
    }
  }
}

// Records with the user name and host of an earlier one, as servers compare them (ASCII
// letters in either case): one line, counting them and naming the first.
TEST(CredentialsDuplicates, OneLineCountsTheRepeatsAndNamesTheFirst) {
  // Password, port and ping are the same in all records, so user name and host are what tells them
  // apart.
  const auto rec = [](std::string user, std::string host) {
    return ClientCredentials{std::move(user), "pw", std::move(host), 5222, 0};
  };
  struct Case {
    const char* what;
    Records records;
    // Empty when no record repeats an earlier one.
    std::string line;
  } cases[] = {
      {"none", {rec("unit1", "h"), rec("unit2", "h"), rec("unit1", "g")}, ""},
      {"empty file", {}, ""},
      {"a prefix is another name", {rec("unit1", "h"), rec("unit11", "h"), rec("unit", "1h")}, ""},
      {"one repeat",
       {rec("unit1", "h"), rec("unit2", "h"), rec("unit1", "h")},
       "Credentials file: 1 record repeats the user name and host of an earlier record (the "
       "first: record 3 repeats record 1, unit1@h)"},
      {"case and several",
       {rec("a", "h"), rec("b", "h"), rec("B", "H"), rec("a", "h"), rec("A", "h")},
       "Credentials file: 3 records repeat the user name and host of an earlier record (the "
       "first: record 3 repeats record 2, B@H)"},
  };
  // Records are numbered from 1, and "first" means first in file order. In "case and several",
  // record 3 repeats 2 while 4 and 5 both repeat 1, which makes three repeats, with record 3 named
  // in its own spelling, B@H. The prefix row holds unit1 with h and unit with 1h, which would look
  // alike if name and host were joined with nothing between them.
  for (const auto& c : cases) EXPECT_EQ(describeDuplicates(c.records), c.line) << c.what;
}

TEST(CredentialsDecode, DeepNestingUnderUnknownKeyIsSkipped) {
  constexpr int kDepth = 200000;
  // The port stands after the nested value, so finding 5 in the record proves that decoding
  // resumed at the right place once the 200000 levels had been skipped.
  const std::string text = R"([{"username":"unit1","extra":)" + std::string(kDepth, '[') +
                           std::string(kDepth, ']') + R"(,"port":5}])";
  auto [records, err] = decodeClientConfigs(text);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(records, Records({{"unit1", "", "", 5, 0}}));

  // The same depth without the closing brackets: the input ends after 200000 bytes, so the error
  // is placed one further, at column 200001, and the element begun is not returned.
  auto [unclosed, unclosedErr] = decodeClientConfigs(std::string(kDepth, '['));
  EXPECT_EQ(unclosedErr.text(),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal (line 1, column 200001)");
  EXPECT_TRUE(unclosed.empty());
}

}  // namespace
}  // namespace fleet::services
