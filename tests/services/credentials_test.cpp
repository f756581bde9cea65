#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "services/credentials.h"
#include "support/test_env.h"

namespace fleet::services {

bool operator==(const ClientCredentials& a, const ClientCredentials& b) {
  return a.Jid == b.Jid && a.Credential == b.Credential && a.Host == b.Host && a.Port == b.Port &&
         a.Ping == b.Ping;
}

void PrintTo(const ClientCredentials& c, std::ostream* os) {
  *os << "{Jid=\"" << c.Jid << "\" Credential=\"" << c.Credential << "\" Host=\"" << c.Host
      << "\" Port=" << c.Port << " Ping=" << c.Ping << "}";
}

namespace {

namespace fs = std::filesystem;
using Records = std::vector<ClientCredentials>;

enum class Kind { Content, Missing, Directory, Unreadable };

struct FileCase {
  const char* name;
  std::string content;
  Records records;
  std::string error;  // "{path}" stands for the file's path
  Kind kind = Kind::Content;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

const ClientCredentials kUnit1{"unit1", "secret1", "localhost", 5222, 30};
const ClientCredentials kUnit2{"unit2", "secret2", "127.0.0.1", 5223, 0};
const std::string kUnit1Json =
    R"({"username":"unit1","password":"secret1","host":"localhost","port":5222,"ping":30})";
const std::string kUnit2Json =
    R"({"username":"unit2","password":"secret2","host":"127.0.0.1","port":5223})";

ClientCredentials user(std::string jid) {
  return {std::move(jid), "", "", 0, 0};
}
ClientCredentials port(std::int64_t value) {
  return {"", "", "", value, 0};
}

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
    {"CutShort", "[" + kUnit1Json.substr(0, 20), {}, "unexpected end of JSON input"},
    {"ByteOrderMark",
     "\xEF\xBB\xBF[]",
     {},
     "invalid character U+FEFF looking for beginning of value (line 1, column 1)"},
    {"TrailingText",
     "[" + kUnit1Json + "]\n x",
     {},
     "invalid character 'x' after top-level value (line 2, column 2)"},
    {"SecondTopLevelValue",
     "[] []",
     {},
     "invalid character '[' after top-level value (line 1, column 4)"},
    {"TrailingComma",
     "[1,]",
     {},
     "invalid character ']' looking for beginning of value (line 1, column 4)"},
    {"MissingColon",
     R"([{"username" "a"}])",
     {},
     "invalid character '\"' after object key (line 1, column 14)"},
    {"LeadingZero",
     "[\n  {\"port\": 01}\n]",
     {},
     "invalid character '1' after object key:value pair (line 2, column 13)"},
    {"SingleQuotes",
     "[{'port':1}]",
     {},
     "invalid character '\\'' looking for beginning of object key string (line 1, column 3)"},
    {"BadLiteral",
     "[tru]",
     {},
     "invalid character ']' in literal true (expecting 'e') (line 1, column 5)"},
    {"RawTabInString",
     "[\"a\tb\"]",
     {},
     "invalid character '\\t' in string literal (line 1, column 4)"},
    {"InvalidUtf8InString",
     "[{\"username\":\"\xFF\"}]",
     {},
     "invalid byte 0xff (not UTF-8) in string literal (line 1, column 15)"},
    {"UnpairedSurrogate",
     R"([{"username":"\ud800x"}])",
     {},
     "invalid escape \\ud800 in string literal: unpaired surrogate (line 1, column 15)"},
    {"BadEscape",
     R"(["\x"])",
     {},
     "invalid character 'x' in string escape code (line 1, column 4)"},
    {"NumberBeyondDouble",
     R"([{"extra":1e400}])",
     {},
     "number 1e400 is out of range (line 1, column 11)"},

    // Open and read failures.
    {"MissingFile", "", {}, "open {path}: no such file or directory", Kind::Missing},
    {"Directory", "", {}, "read {path}: is a directory", Kind::Directory},
    {"UnreadableFile", "[]", {}, "open {path}: permission denied", Kind::Unreadable},
};

class CredentialsFile : public ::testing::TestWithParam<FileCase> {
 protected:
  static fs::path dir() {
    fs::path d = fs::path(test::workDir()) / "credentials";
    fs::create_directories(d);
    return d;
  }

  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
};

TEST_P(CredentialsFile, LoadsRecordsOrFailsWithText) {
  const FileCase& c = GetParam();
  fs::path path = dir() / (std::string(c.name) + ".json");
  fs::remove_all(path);
  switch (c.kind) {
    case Kind::Content:
      write(path, c.content);
      break;
    case Kind::Missing:
      break;
    case Kind::Directory:
      fs::create_directories(path);
      break;
    case Kind::Unreadable:
      if (::geteuid() == 0) GTEST_SKIP() << "root can read any file";
      write(path, c.content);
      fs::permissions(path, fs::perms::none);
      break;
  }

  auto [records, err] = getClientConfigsFromFile(path.string());

  std::string expected = c.error;
  if (auto at = expected.find("{path}"); at != std::string::npos)
    expected.replace(at, 6, path.string());
  EXPECT_EQ(err.text(), expected);
  EXPECT_EQ(static_cast<bool>(err), !expected.empty());
  EXPECT_EQ(records, c.records);
}

INSTANTIATE_TEST_SUITE_P(Cases, CredentialsFile, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CredentialsFileSize, HundredThousandRecordsInOrder) {
  constexpr int kCount = 100000;
  std::string text = "[\n";
  for (int i = 0; i < kCount; ++i) {
    if (i) text += ",\n";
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
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const ClientCredentials expected{"unit" + std::to_string(i), "pw" + std::to_string(i),
                                     "localhost", 5222 + i % 7, i};
    ASSERT_EQ(records[i], expected) << "record " << i;
  }
}

TEST(CredentialsDecode, DeepNestingUnderUnknownKeyIsSkipped) {
  constexpr int kDepth = 200000;
  const std::string text = R"([{"username":"unit1","extra":)" + std::string(kDepth, '[') +
                           std::string(kDepth, ']') + R"(,"port":5}])";
  auto [records, err] = decodeClientConfigs(text);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(records, Records({{"unit1", "", "", 5, 0}}));

  auto [unclosed, unclosedErr] = decodeClientConfigs(std::string(kDepth, '['));
  EXPECT_EQ(unclosedErr.text(), "unexpected end of JSON input");
  EXPECT_TRUE(unclosed.empty());
}

}  // namespace
}  // namespace fleet::services
