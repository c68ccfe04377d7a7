// The HTTP message parser: responses, requests, unescaping and the variables.
#include "support/http.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/http_internal.h"
#include "support/scoped.h"

namespace {

using parser_ptr = owned_ptr<http_parser, http_parser_free>;

// The returned owner frees the parser at the end of its scope. Init comes before any parsing, and
// null means that there are no starting variables.
parser_ptr new_parser() {
  parser_ptr p(http_parser_new());
  http_parser_init(p.get(), nullptr);
  return p;
}

using vars = std::map<std::string, std::string>;

// Every variable, in name order; a null value reads "<null>".
vars all_vars(avl_tree* tree) {
  vars out;
  // The lambda captures nothing, so that it can serve as a plain callback; the map reaches it
  // through the last argument.
  avl_walk_inorder(
      tree,
      [](void* key, void* arg) {
        // The tree's key is the variable itself. Name and value are copied into strings, so the
        // map does not depend on the parser's lifetime.
        auto* v = static_cast<http_var*>(key);
        (*static_cast<vars*>(arg))[v->name] = v->value != nullptr ? v->value : "<null>";
        // Zero lets the walk go on to the next variable.
        return 0;
      },
      &out);
  return out;
}

TEST(HttpTest, Responses) {
  // Codes 200 and 299 set no __errormessage while 199 and 300 do, which marks both edges of the
  // success range. A status line without a message fails even when the code is there, and the
  // failing cases store no variables.
  const struct {
    const char* reply;
    int parsed;
    vars expected;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n",
       1,
       {{"__errorcode", "200"}, {"__uri", "/live"}, {"__req_type", "NONE"}}},
      {"HTTP/1.0 401 Not Authorized\r\n\r\n",
       1,
       {{"__errorcode", "401"},
        {"__errormessage", "Not Authorized"},
        {"__uri", "/live"},
        {"__req_type", "NONE"}}},
      {"HTTP/1.0 199 x\n\n",
       1,
       {{"__errorcode", "199"},
        {"__errormessage", "x"},
        {"__uri", "/live"},
        {"__req_type", "NONE"}}},
      {"HTTP/1.0 299 x\n\n",
       1,
       {{"__errorcode", "299"}, {"__uri", "/live"}, {"__req_type", "NONE"}}},
      {"HTTP/1.0 300 Multiple   Choices\n\n",
       1,
       {{"__errorcode", "300"},
        {"__errormessage", "Multiple   Choices"},
        {"__uri", "/live"},
        {"__req_type", "NONE"}}},
      // Blanks after the colon are skipped, those at the end kept; names are
      // lower-cased and not trimmed; a later line replaces an earlier one; a
      // line without a colon or with an empty value sets nothing; a tab is
      // an ordinary character; a last line without its line feed is ignored.
      {"HTTP/1.1 200 OK\r\n"
       "Content-Type:  audio/mpeg  \r\n"
       "X-Twice: one\r\n"
       "x-twice: two\r\n"
       "No colon here\r\n"
       "Empty:    \r\n"
       "Spaced : a\r\n"
       "Many::: b:c\r\n"
       "Tab:\tt\r\n"
       "__URI: replaced\r\n"
       "Last: unterminated",
       1,
       {{"__errorcode", "200"},
        {"__uri", "replaced"},
        {"__req_type", "NONE"},
        {"content-type", "audio/mpeg  "},
        {"x-twice", "two"},
        {"spaced ", "a"},
        {"many", "b:c"},
        {"tab", "\tt"}}},
      // A body after the blank line is left alone.
      {"HTTP/1.0 200 OK\n\nBody: no\n",
       1,
       {{"__errorcode", "200"}, {"__uri", "/live"}, {"__req_type", "NONE"}}},
      {"HTTP/1.0 200\r\n\r\n", 0, {}},
      {"HTTP/1.0 200 \r\n\r\n", 0, {}},
      {"HTTP/1.0\r\n\r\n", 0, {}},
      {"", 0, {}},
      {"\r\n\r\n", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    parser_ptr p = new_parser();
    // A response carries no address, so the caller's "/live" becomes __uri. It is stored before
    // the headers are read, which is why the __URI line in one case replaces it.
    EXPECT_EQ(c.parsed, http_parser_parse_response(p.get(), c.reply, strlen(c.reply), "/live"));
    EXPECT_EQ(c.expected, all_vars(p->vars));
    // Holds for the failing replies too.
    EXPECT_EQ(HTTP_REQ_NONE, p->req_type);
  }
}

TEST(HttpTest, ResponseUsesExactlyLenBytesAndSurvivesEveryPrefix) {
  const std::string reply = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n";
  for (size_t len = 0; len <= reply.size(); len++) {
    SCOPED_TRACE(len);
    // A new parser for each length, so that no variable from a shorter prefix is left over.
    parser_ptr p = new_parser();
    // Not terminated: a private heap copy of exactly len bytes.
    std::unique_ptr<char[]> bytes(new char[len + 1]);
    memcpy(bytes.get(), reply.data(), len);
    int parsed = http_parser_parse_response(p.get(), bytes.get(), len, nullptr);
    // One character of the message is enough: "HTTP/1.0 200 O" is 14 bytes, so lengths 0 to 13
    // fail. The status line needs no line feed, unlike a header.
    EXPECT_EQ(len >= strlen("HTTP/1.0 200 O") ? 1 : 0, parsed);
    // The header counts only once its line feed is in.
    const char* server = http_parser_get_var(p.get(), "server");
    EXPECT_EQ(len >= strlen("HTTP/1.0 200 OK\r\nServer: x\r\n"), server != nullptr);
    if (server != nullptr) {
      EXPECT_STREQ("x", server);
    }
    // A null address leaves the variable unset.
    EXPECT_EQ(nullptr, http_parser_get_var(p.get(), "__uri"));
  }
  parser_ptr p = new_parser();
  EXPECT_EQ(0, http_parser_parse_response(p.get(), nullptr, 5, nullptr));
}

TEST(HttpTest, OnlyThe32FirstLinesOfAHeadAreUsed) {
  std::string reply = "HTTP/1.0 200 OK\r\n";
  // The status line takes the first of the 32 places, so H1 to H31 fit. The rest are dropped
  // without failing the parse.
  for (int i = 1; i <= 40; i++) reply += "H" + std::to_string(i) + ": v\r\n";
  reply += "\r\n";
  parser_ptr p = new_parser();
  ASSERT_EQ(1, http_parser_parse_response(p.get(), reply.data(), reply.size(), nullptr));
  EXPECT_STREQ("v", http_parser_get_var(p.get(), "h31"));
  EXPECT_EQ(nullptr, http_parser_get_var(p.get(), "h32"));

  // An array and not a literal, because the splitter takes a writable buffer. Lines come back
  // without their line ends, and the count stops at the blank line, so d is not included.
  char text[] = "a\nb\r\nc\n\nd\n";
  char* lines[HTTP_MAX_LINES] = {};
  ASSERT_EQ(3, http_split_lines(text, strlen("a\nb\r\nc\n\nd\n"), lines));
  EXPECT_STREQ("a", lines[0]);
  EXPECT_STREQ("b", lines[1]);
  EXPECT_STREQ("c", lines[2]);
}

TEST(HttpTest, Requests) {
  // Methods match in any case. __rawuri appears only when there is a query. In the third request,
  // b has no equals sign and sets nothing, c takes the text after the last one, x has a broken
  // escape and is stored with a null value, and the fragment is cut from z. The uri field can be
  // set although the parse fails, while __uri is then missing.
  const struct {
    const char* request;
    int parsed;
    int req_type;
    const char* uri;
    vars expected;
    vars query;
  } cases[] = {
      {"get /a?x=1&y=%41+b HTTP/1.1\r\nHost: h\r\n\r\n",
       1,
       HTTP_REQ_GET,
       "/a",
       {{"__req_type", "GET"},
        {"__uri", "/a"},
        {"__rawuri", "/a?x=1&y=%41+b"},
        {"__protocol", "HTTP"},
        {"__version", "1.1"},
        {"host", "h"}},
       {{"x", "1"}, {"y", "A b"}}},
      {"SOURCE /live ICE/1.0 extra fields\n\n",
       1,
       HTTP_REQ_SOURCE,
       "/live",
       {{"__req_type", "SOURCE"}, {"__uri", "/live"}, {"__protocol", "ICE"}, {"__version", "1.0"}},
       {}},
      {"Stats /?a=1&b&c=d=e&x=%4&z=w#frag HTTP/1.0\n\n",
       1,
       HTTP_REQ_STATS,
       "/",
       {{"__req_type", "STATS"},
        {"__uri", "/"},
        {"__rawuri", "/?a=1&b&c=d=e&x=%4&z=w#frag"},
        {"__protocol", "HTTP"},
        {"__version", "1.0"}},
       {{"a", "1"}, {"c", "e"}, {"x", "<null>"}, {"z", "w"}}},
      {"POST /p HTTP/1.0\n\n",
       1,
       HTTP_REQ_POST,
       "/p",
       {{"__req_type", "POST"}, {"__uri", "/p"}, {"__protocol", "HTTP"}, {"__version", "1.0"}},
       {}},
      {"head /h HTTP/1.0\n\n",
       1,
       HTTP_REQ_HEAD,
       "/h",
       {{"__req_type", "HEAD"}, {"__uri", "/h"}, {"__protocol", "HTTP"}, {"__version", "1.0"}},
       {}},
      {"PLAY /h HTTP/1.0\n\n",
       1,
       HTTP_REQ_PLAY,
       "/h",
       {{"__req_type", "PLAY"}, {"__uri", "/h"}, {"__protocol", "HTTP"}, {"__version", "1.0"}},
       {}},
      // Failures keep what was stored before them.
      {"FETCH /f HTTP/1.0\n\n",
       0,
       HTTP_REQ_UNKNOWN,
       "/f",
       {{"__protocol", "HTTP"}, {"__version", "1.0"}},
       {}},
      {"GET /f\n\n", 0, HTTP_REQ_GET, "/f", {}, {}},
      {"GET /f HTTP\n\n", 0, HTTP_REQ_GET, "/f", {}, {}},
      {"GET /f /1.0\n\n", 0, HTTP_REQ_GET, "/f", {}, {}},
      {"GET /f HTTP/\n\n", 0, HTTP_REQ_GET, "/f", {}, {}},
      {"GET\n\n", 0, HTTP_REQ_GET, nullptr, {}, {}},
      {"", 0, HTTP_REQ_UNKNOWN, nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    parser_ptr p = new_parser();
    EXPECT_EQ(c.parsed, http_parser_parse_request(p.get(), c.request, strlen(c.request)));
    EXPECT_EQ(c.req_type, p->req_type);
    // The uri stays null only when the request has no second word.
    if (c.uri == nullptr) {
      EXPECT_EQ(nullptr, p->uri);
    } else {
      EXPECT_STREQ(c.uri, p->uri);
    }
    EXPECT_EQ(c.expected, all_vars(p->vars));
    // Query parameters live in a tree of their own, so they cannot overwrite headers or the
    // built-in variables.
    EXPECT_EQ(c.query, all_vars(p->queryvars));
  }
}

TEST(HttpTest, Unescaping) {
  // A broken escape loses the whole result, not just its tail. The text ends at the number sign,
  // so in "%41#%zz" the bad escape is not reached and the result is "A".
  const struct {
    const char* text;
    const char* result;  // null: no result
  } cases[] = {
      {"", ""},         {"a+b", "a b"},    {"%41%62", "Ab"},  {"%4a%4A", "JJ"},
      {"ab#cd", "ab"},  {"#", ""},         {"%4", nullptr},   {"%", nullptr},
      {"%zz", nullptr}, {"a%4g", nullptr}, {"100%", nullptr}, {"%41#%zz", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The result is a heap string the caller must release with free.
    owned_ptr<char, free> out(http_unescape(c.text));
    if (c.result == nullptr) {
      EXPECT_EQ(nullptr, out.get());
    } else {
      EXPECT_STREQ(c.result, out.get());
    }
  }
  EXPECT_EQ(-1, http_hex_value('g'));
  EXPECT_EQ(15, http_hex_value('F'));
  EXPECT_EQ(9, http_hex_value('9'));
}

TEST(HttpTest, VariablesAreCopiedAndReplaced) {
  // Declared before first, which points to it. The casts are needed because the list's fields are
  // not const.
  http_var_list second = {const_cast<char*>("b"), const_cast<char*>("2"), nullptr};
  http_var_list first = {const_cast<char*>("a"), const_cast<char*>("1"), &second};
  parser_ptr p(http_parser_new());
  http_parser_init(p.get(), &first);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((vars{{"a", "1"}, {"b", "2"}}), all_vars(p->vars));
  std::string value = "3";
  http_parser_set_var(p.get(), "a", value.c_str());
  // Changing the string after the call shows that the parser kept a copy, as "3" is still expected
  // below.
  value = "changed";
  // A null value or a null name stores nothing; an entry for c would show up as "<null>" below.
  http_parser_set_var(p.get(), "c", nullptr);
  http_parser_set_var(p.get(), nullptr, "x");
  EXPECT_EQ((vars{{"a", "3"}, {"b", "2"}}), all_vars(p->vars));
  EXPECT_EQ(nullptr, http_parser_get_var(p.get(), "A"));  // names are case-sensitive
  EXPECT_EQ(nullptr, http_parser_get_var(nullptr, "a"));
  EXPECT_EQ(nullptr, http_parser_get_var(p.get(), nullptr));

  // The value is unescaped on the way in. A broken escape still makes an entry, but reading it
  // gives null, just like a missing name.
  http_parser_set_query_param(p.get(), "q", "%zz");
  EXPECT_EQ(nullptr, http_parser_get_query_param(p.get(), "q"));
  http_parser_set_query_param(p.get(), "q", "a%20b");
  EXPECT_STREQ("a b", http_parser_get_query_param(p.get(), "q"));
  // One entry proves that the second call replaced the first.
  EXPECT_EQ(1u, p->queryvars->length);

  // Clearing drops the tree itself, and lookups have to cope with that.
  http_parser_clear(p.get());
  EXPECT_EQ(nullptr, p->vars);
  EXPECT_EQ(nullptr, http_parser_get_var(p.get(), "a"));
  // After a clear, init makes the parser usable again with an empty tree.
  http_parser_init(p.get(), nullptr);
  EXPECT_EQ(0u, p->vars->length);
  http_parser_free(nullptr);
}

}  // namespace
