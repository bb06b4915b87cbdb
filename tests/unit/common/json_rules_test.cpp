/*
 * Pins down the JSON reader and writer: which texts are accepted, the exact error wording and
 * position, and the exact bytes written. Tables of cases are run through read_json_text,
 * parse_json or read_json_value, and the results are compared with expected values or messages.
 * AppConfig stands for records with declared members, nlohmann::json for free values. The compact
 * writer is held against the library's own dump, and the byte scans are tried at many offsets
 * because they work on several bytes at once.
 */
#include "common/json_binding.hpp"
#include "common/json_writer.hpp"
#include "common/records/app_config.hpp"
#include "common/text_scan.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace norvel::common {
namespace {

struct SyntaxCase {
  char const* name;
  std::string text;
  char const* error;  // nullptr: reads
};

TEST(JsonReader, SyntaxAndPositions) {
  // The two texts sit on either side of the limit: 128 open brackets read, and the 129th is
  // refused at its own column.
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // Lines and columns count from 1, and columns count bytes, not characters. In the case with an
  // escape and two-byte text, the quote is column 1, "ab" 2 to 3, the escape 4 to 9, the two-byte
  // character 10 to 11, "cd" 12 to 13, the closing quote 14 and the space 15, so the stray 1 is at
  // column 16. At the end of the text the column is the number of bytes read on that line, which
  // is why empty text gives column 0.
  SyntaxCase const cases[] = {
      {"whitespace around the value", " \t\r\n{\"a\":1}\n\t ", nullptr},
      {"second value after the first", "{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"two objects", "{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing comma on a later line", "\n\n  [1,\n 2,]", "trailing comma at line 4 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"raw control character in a string", "{\"a\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xFF\"}", "invalid unicode code point at line 1 column 7"},
      {"leading zero", "{\"a\":01}", "invalid number at line 1 column 7"},
      {"number beyond a double", "[1e400]", "number out of range at line 1 column 6"},
      {"lone surrogate escape", "\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"unquoted key", "{a:1}", "key must be a string at line 1 column 2"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"unterminated object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"misspelt literal", "[nul]", "expected ident at line 1 column 5"},
      {"deeply nested but within the limit", deep_ok, nullptr},
      {"nesting beyond the limit", too_deep, "recursion limit exceeded at line 1 column 129"},
      {"position after a long plain string", "\"" + std::string(1000, 'x') + "\" 1",
       "trailing characters at line 1 column 1004"},
      {"control character after plain text", "\"abc\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"plain text, an escape and two-byte text", "\"ab\\u0041\xC3\xA9" "cd\" 1",
       "trailing characters at line 1 column 16"},
      {"invalid UTF-8 after plain text", "[\"abc\xC3(\"]", "invalid unicode code point at line 1 column 6"},
  };
  for (auto const& c : cases) {
    auto r = read_json_text<nlohmann::json>(c.text);
    if (c.error) {
      // Stops the test here, since error() is only meaningful on a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
    }
  }
}

// A value too small for a double is zero of its sign, as common JSON readers take it; one too
// large stays refused (the table above). The edge cases sit on both sides of the smallest double.
TEST(JsonReader, NumbersBelowTheSmallestDoubleReadAsZero) {
  struct Case {
    std::string text;
    double value;
  };
  // The value decides, not the exponent alone. 2e-324 is less than half of the smallest double,
  // about 4.9e-324, and rounds to zero, while 1000e-326 equals 1e-323, two steps above zero,
  // though its written exponent is lower.
  Case const cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00000000001e-320", 0.0},
      {"2e-324", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"4.9e-324", 4.9e-324},
      {"1000e-326", 1e-323},
  };
  for (auto const& c : cases) {
    // A number ends differently at the end of the text, before a bracket and before a brace, so
    // each is read in all three places.
    for (auto const& text : {c.text, "[" + c.text + "]", "{\"n\":" + c.text + "}"}) {
      auto node = parse_json(text);
      ASSERT_TRUE(node) << text << ": " << node.error().message;
      auto const value = to_free_value(*node);
      double const d = (value.is_array() ? value[0] : value.is_object() ? value["n"] : value).get<double>();
      EXPECT_EQ(d, c.value) << text;
      // 0.0 and -0.0 compare equal, so the line above cannot tell them apart; the sign needs its
      // own check.
      EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << text;
    }
  }
  // The largest double is about 1.8e308. Both "100e307" and "0.001e312" equal 1e309, so neither a
  // small exponent nor a small leading part may hide the overflow, and the last text overflows
  // with no exponent at all.
  for (std::string const& text : {std::string("1e309"), std::string("-1e400"), std::string("100e307"),
                                 std::string("0.001e312"), "1" + std::string(400, '0')}) {
    auto node = parse_json("[" + text + "]");
    if (node) ADD_FAILURE() << text << " read as " << to_compact_text(to_free_value(*node));
  }
}

TEST(JsonReader, FreeValuesSortMembersAndKeepTheLaterRepeat) {
  // The second "b" replaces the first, so 3 remains, and the two surrogate escapes join into one
  // four-byte character.
  auto v = read_json_text<nlohmann::json>(R"({"b":1,"a":{"d":[],"c":"\ud83d\ude00"},"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact_text(*v), "{\"a\":{\"c\":\"\xF0\x9F\x98\x80\",\"d\":[]},\"b\":3}");

  // A value built in code sorts the same way: "b" is set first but written second.
  nlohmann::json built;
  built["b"] = 1;
  built["a"] = 2;
  EXPECT_EQ(to_compact_text(built), R"({"a":2,"b":1})");
}

struct RecordCase {
  char const* name;
  std::string text;
  // Compared only when error is null; the failing rows leave it empty.
  AppConfig expected;
  char const* error;
};

// The record rules, shown on the smallest record: unknown members, repeats, types, nulls.
TEST(JsonReader, RecordRules) {
  RecordCase const cases[] = {
      {"unknown member with a deep value is skipped",
       R"({"x":{"y":[{"z":[1,2,{"w":null}]}]},"nats_url":"n"})", {"n", std::nullopt}, nullptr},
      {"null and absent give no value", R"({"nats_url":null})", {}, nullptr},
      {"keys match exactly", R"({"NATS_URL":"n"})", {}, nullptr},
      {"repeated declared key", R"({"nats_url":"a","nats_url":"b"})", {},
       "duplicate field `nats_url` at line 1 column 26"},
      {"wrong type", R"({"nats_url":5})", {}, "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"object where a string is wanted", "{\n  \"api_base_url\": {\"a\": 1}\n}", {},
       "invalid type: map, expected a string at line 2 column 19"},
      {"not an object", R"(["a"])", {}, "invalid type: sequence, expected struct AppConfig at line 1 column 1"},
      {"quoted text in a type error", R"("say \"hi\"")", {},
       "invalid type: string \"say \\\"hi\\\"\", expected struct AppConfig at line 1 column 12"},
  };
  for (auto const& c : cases) {
    auto r = read_json_text<AppConfig>(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    } else {
      // Must stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
}

TEST(JsonReader, ErrorsOfValuesInMemoryCarryNoPosition) {
  // The value never was text in this call, so there is no line or column to report and the message
  // ends after the expected type.
  auto r = read_json_value<AppConfig>(nlohmann::json{{"nats_url", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: boolean `true`, expected a string");
}

TEST(JsonWriter, PrettyFormHasNoFinalLineFeedAndEscapesOnlyWhatItMust) {
  // The string mixes bytes that must be escaped (backslash, line feed, tab, 0x01, quote) with ones
  // that must stay as they are (the Chinese text and 0x7f). The empty member is written as null,
  // not left out.
  AppConfig config{"C:\\路径\n\t\x01\x7f\"", std::nullopt};
  EXPECT_EQ(to_pretty_text(OrderedJson(config)),
            "{\n  \"nats_url\": \"C:\\\\路径\\n\\t\\u0001\x7f\\\"\",\n  \"api_base_url\": null\n}");
  EXPECT_EQ(to_compact_text(OrderedJson(config)),
            "{\"nats_url\":\"C:\\\\路径\\n\\t\\u0001\x7f\\\"\",\"api_base_url\":null}");
  // Reading back checks that the escapes undo themselves and that null returns as no value.
  auto back = read_json_text<AppConfig>(to_pretty_text(OrderedJson(config)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
}

TEST(JsonReader, StringsMixingPlainTextEscapesAndWideCharactersReadWhole) {
  // The literal is split before "e" because a C++ hex escape takes as many hex digits as follow,
  // so \x80e would be read as one escape.
  auto v = read_json_text<nlohmann::json>("[\"ab\\n\\u0041\xE8\xB7\xAF\\\"cd\xF0\x9F\x98\x80" "e\", \"\"]");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, (nlohmann::json{"ab\nA\xE8\xB7\xAF\"cd\xF0\x9F\x98\x80" "e", ""}));
}

// The compact text is the library's own, byte for byte, whatever the strings hold: invalid UTF-8 is
// replaced the library's way, and keys are written like values.
TEST(JsonWriter, CompactTextIsTheLibrarysTextForAnyValue) {
  // The last text is given its length, 12, since a string made from the bare literal would stop at
  // the nul.
  std::string const texts[] = {
      "",
      "plain text",
      std::string(100000, 'x'),
      "quote \" and backslash \\",
      "controls \n\t\r\b\f\x01\x1f end",
      "delete \x7f stays",
      "\xE8\xB7\xAF\xE5\xBE\x84 and \xF0\x9F\x98\x80",
      "lone byte \xFF here",
      "truncated \xE4\xB8",
      "surrogate \xED\xA0\x80 encoded",
      "overlong \xC0\xAF slash",
      "beyond the range \xF4\x90\x80\x80",
      "noncharacter \xEF\xBF\xBE kept",
      std::string("nul \0 inside", 12),
  };
  for (auto const& text : texts) {
    nlohmann::json const alone = text;
    // Puts the text in each position a string can take: as a key at two depths and as an element
    // between other kinds of value.
    nlohmann::json const nested = {{"k", {{text, {text, 1, -2.5, true, nullptr}}}}, {text, nlohmann::json::object()}};
    for (auto const& value : {alone, nested}) {
      // The arguments ask for no indentation and no escaping of non-ASCII text. The replace
      // handler is needed because the default one throws on the invalid UTF-8 among the texts.
      EXPECT_EQ(to_compact_text(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << text.substr(0, 40);
      // The ordered type is a separate instantiation of the library's template, so it is compared
      // on its own.
      OrderedJson const ordered = value;
      EXPECT_EQ(to_compact_text(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace))
          << text.substr(0, 40);
    }
  }
  // Covers the largest unsigned 64-bit integer, a negative one next to the lower signed limit, and
  // a negative zero, whose sign must survive.
  nlohmann::json const numbers = {0, -1, 18446744073709551615ull, -9223372036854775807ll, 0.1, 1e300, -0.0};
  EXPECT_EQ(to_compact_text(numbers), numbers.dump());
  EXPECT_EQ(to_compact_text(nlohmann::json::array()), "[]");
  EXPECT_EQ(to_compact_text(nlohmann::json::object()), "{}");
}

// Plain text is skipped eight or sixteen bytes at a time; a byte that needs care must be found
// wherever it falls in such a piece, by the scans, the writer, the reader and the UTF-8 check alike.
TEST(JsonText, EveryKindOfByteIsFoundWhereverItFallsInAWord) {
  struct Case {
    char const* name;
    std::string bytes;
    bool plain;  // stands in a JSON string as it is
    bool ascii;
    // Holds the message without its position, which depends on the offset and is added in the
    // loop.
    char const* read_error;  // when the bytes stand unescaped in a JSON string; null: reads
  };
  Case const cases[] = {
      {"space", " ", true, true, nullptr},
      {"tilde", "~", true, true, nullptr},
      {"delete", "\x7f", true, true, nullptr},
      {"nul", std::string(1, '\0'), false, true, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"unit separator", "\x1f", false, true, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"line feed", "\n", false, true, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"quote", "\"", false, true, nullptr},
      {"backslash", "\\", false, true, nullptr},
      {"two-byte character", "\xC3\xA9", false, false, nullptr},
      {"four-byte character", "\xF0\x9F\x98\x80", false, false, nullptr},
      {"byte that starts nothing", "\xFF", false, false, "invalid unicode code point"},
      {"truncated character", "\xE4\xB8", false, false, "invalid unicode code point"},
  };
  for (auto const& c : cases) {
    // Forty offsets pass through each position of an eight- or sixteen-byte piece at least twice.
    // The 21 bytes after it ensure that the odd byte is also met with more than a full piece still
    // to come.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string const text = std::string(at, 'a') + c.bytes + std::string(21, 'b');
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      // The scan returns how many leading bytes are plain: the full length if the byte needs no
      // care, otherwise its offset.
      EXPECT_EQ(json_plain_prefix(text), c.plain ? text.size() : at);
      EXPECT_EQ(ascii_prefix(text), c.ascii ? text.size() : at);
      // Control characters are refused raw in a JSON string yet are valid UTF-8, so a read error
      // makes the text invalid only when the bytes are not ASCII.
      bool const valid = !c.read_error || c.ascii;
      EXPECT_EQ(is_valid_utf8(text), valid);

      nlohmann::json const value = text;
      std::string const written = to_compact_text(value);
      EXPECT_EQ(written, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      // Invalid bytes are replaced on writing, so those texts could not come back equal.
      if (valid) {
        auto back = read_json_text<nlohmann::json>(written);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, value);
      }

      // The same bytes unescaped between quotes: plain ones read, the others fail right where they stand.
      if (c.bytes == "\"" || c.bytes == "\\") continue;
      // The extra 1 makes even a good string fail, and the column then proves how far the reader
      // got. With three leading letters, a refused byte is at column 5: the quote, three letters,
      // then the byte. For a text that reads, the closing quote, the space and the 1 follow, which
      // puts the error at its size plus 4.
      auto raw = read_json_text<nlohmann::json>("\"" + text + "\" 1");
      ASSERT_FALSE(raw);
      if (c.read_error)
        EXPECT_EQ(raw.error().message, std::string(c.read_error) + " at line 1 column " + std::to_string(at + 2));
      else
        EXPECT_EQ(raw.error().message, "trailing characters at line 1 column " + std::to_string(text.size() + 4));
    }
  }
}

}  // namespace
}  // namespace norvel::common
