// The XML configuration file: document checks, every element, streams and finding the file.
#include "app/xmlconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "app/util.h"
#include "app/xmlconfig_internal.h"
#include "stream/crossfade.h"
#include "tests/support/files.h"

namespace {

using bramlo_testing::temp_dir;
using bramlo_testing::write_file;

// The namespace macro has to be a plain string literal, because it is joined to its neighbours at
// compile time. A test document is kOpen, a body and kClose, so a body sits directly inside an
// accepted root element.
const std::string kOpen = "<Configuration xmlns=\"" BRAMLO_XML_NAMESPACE "\">";
const std::string kClose = "</Configuration>";

// Reads fixtures into the global configuration (the log reads its background
// flag) and collects what the reader prints.
class XmlConfigTest : public ::testing::Test {
 protected:
  // The assignment drops the pointers held by the global without freeing them, so it relies on
  // TearDown having released the previous test's configuration. Defaults go in afterwards because
  // the parser builds on them: tests that leave an element out or empty expect the default value
  // to show through.
  void SetUp() override {
    bramlo_setup_set_crossfade_factory(bramlo_crossfade_plugin);  // as start-up does
    bramlo_config = bramlo_config_t();
    bramlo_setup_set_defaults(&bramlo_config);
  }
  // Frees what SetUp and each load attached to the global, strings, streams and plugins alike.
  void TearDown() override { bramlo_setup_free_config(&bramlo_config); }

  // Loads text as a file; returns the result, output in *out.
  int load(const std::string& text, std::string* out = nullptr) {
    // Every call overwrites the same file, so a test can load several documents in turn. The
    // configuration is not reset between loads; values from an earlier one stay unless the next
    // document or the test replaces them.
    write_file(path(), text);
    // Only one stdout capture may be active at a time in GoogleTest, so a test must not call
    // load() while it is capturing by itself.
    testing::internal::CaptureStdout();
    int result = bramlo_xml_parse_file(&bramlo_config, path().c_str());
    std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return result;
  }
  std::string path() const { return dir_ / "bramlo.conf"; }
  // Returns null once the index passes the end of the list, which lets a test check the number of
  // streams: with one stream, stream(0) is that stream and stream(1) is null. The null check comes
  // first in the loop, so a short list is never followed past its end.
  const bramlo_stream_t* stream(int index) const {
    const bramlo_stream_t* s = bramlo_config.streams;
    while (s != nullptr && index-- > 0) s = s->next;
    return s;
  }
  temp_dir dir_;
};

// Rejected documents must leave the configuration untouched, and accepted ones must apply their
// body. The "neither" case fixes the order of the checks: with both the namespace and the root
// name wrong, the namespace is the one reported. The prefixed case shows that the namespace
// counts, not the way it is written.
TEST_F(XmlConfigTest, DocumentChecks) {
  const std::string ns = "xmlns=\"" BRAMLO_XML_NAMESPACE "\"";
  // A body with a visible effect. If a refused document were applied anyway, base_directory would
  // turn from /tmp into /applied.
  const std::string apply = "<Execution><BaseDirectory>/applied</BaseDirectory></Execution>";
  const struct {
    const char* name;
    std::string text;
    int result;
    std::string error;
  } cases[] = {
      {"no namespace", "<Configuration>" + apply + kClose, 0,
       "XML Parser: Document of invalid type, no bramlo namespace found"},
      {"other namespace",
       "<Configuration xmlns=\"http://bramlo.example.org/other\">" + apply + kClose, 0,
       "XML Parser: Document of invalid type, no bramlo namespace found"},
      {"wrong root", "<Config " + ns + ">" + apply + "</Config>", 0,
       "XML Parser: Document of invalid type, root node is not 'Configuration'"},
      {"neither", "<Config>" + apply + "</Config>", 0,
       "XML Parser: Document of invalid type, no bramlo namespace found"},
      {"not well-formed", kOpen + "<Execution>" + kClose, 0,
       "XML Parser: Error while parsing " + path()},
      {"empty file", "", 0, "XML Parser: Error while parsing " + path()},
      {"prefixed namespace",
       "<b:Configuration xmlns:b=\"" BRAMLO_XML_NAMESPACE "\">" + apply + "</b:Configuration>", 1,
       ""},
      {"default namespace", kOpen + apply + kClose, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values are reset for every case, since an accepted document leaves /applied behind and
    // a refused one leaves its error text. Without this, a case could pass on the result of the
    // one before it.
    bramlo_setup_set_string(&bramlo_config.base_directory, "/tmp");
    bramlo_log_error("%s", "");
    EXPECT_EQ(c.result, load(c.text));
    EXPECT_EQ(c.error, bramlo_log_get_error());
    EXPECT_STREQ(c.result == 1 ? "/applied" : "/tmp", bramlo_config.base_directory);
  }
}

// Reports come in document order and cover the top level as well as nested elements. Names are
// case-sensitive, so "stream" is unknown and its Name is not looked at. Comments and the white
// space between elements print nothing, while stray text is reported under the node name "text".
TEST_F(XmlConfigTest, UnknownElementsAreReportedAndSkipped) {
  std::string out;
  ASSERT_EQ(1, load("<?xml version=\"1.0\"?>\n" + kOpen +
                        "<!-- a comment -->\n"
                        "  <stream><Name>lower</Name></stream>\n"
                        "  <Stream><Bogus/><Name>one</Name>\n"
                        "    <Server><Hostnam>h</Hostnam><Hostname>host</Hostname></Server>\n"
                        "  </Stream>\n"
                        "  <Playlist><Shuffle>1</Shuffle></Playlist>\n"
                        "  <Execution><Quiet>1</Quiet></Execution>\n"
                        "  stray text\n" +
                        kClose,
                    &out));
  EXPECT_EQ(
      "Unknown Node: stream\n"
      "Unknown Stream keyword: Bogus\n"
      "Unknown Server keyword: Hostnam\n"
      "Unknown playlist keyword: Shuffle\n"
      "Unknown Execution keyword: Quiet\n"
      "Unknown Node: text\n",
      out);
  // Name and Hostname follow an unknown sibling, so these checks prove that only the unknown
  // element is skipped and not the rest of its parent.
  EXPECT_STREQ("one", stream(0)->name);
  EXPECT_STREQ("host", stream(0)->host);
  // The lower-case element must not have added a stream of its own.
  EXPECT_EQ(nullptr, stream(1));
}

TEST_F(XmlConfigTest, EveryElement) {
  ASSERT_EQ(1,
            load(kOpen +
                 "<Stream>"
                 " <Server><Hostname> spaced </Hostname><Port> 8080 </Port>"
                 "  <Password>pw</Password><Protocol>ICY</Protocol></Server>"
                 " <Name>a&amp;b<!-- c --><![CDATA[<d>]]></Name><Genre>g</Genre>"
                 " <Description>d</Description><URL>u</URL><Mountpoint>/m</Mountpoint>"
                 " <Dumpfile></Dumpfile><Bitrate>64</Bitrate><Public>0</Public>"
                 " <Reencode>1</Reencode><Samplerate>22050</Samplerate><Channels>1</Channels>"
                 "</Stream>"
                 "<Playlist><Randomize>1</Randomize><Type>perl</Type><File>list.txt</File>"
                 " <Module>mod</Module><Crossfade>3</Crossfade><Crossfade>0</Crossfade></Playlist>"
                 "<Execution><Background>0</Background><Verbose>2</Verbose>"
                 " <BaseDirectory>/base</BaseDirectory></Execution>" +
                 kClose));
  const bramlo_stream_t* s = stream(0);
  EXPECT_STREQ(" spaced ", s->host);  // texts are not trimmed
  // Unlike the host text, a number may have spaces around it: " 8080 " is read as 8080.
  EXPECT_EQ(8080, s->port);
  EXPECT_STREQ("pw", s->password);
  EXPECT_EQ(BRAMLO_PROTOCOL_ICY, s->protocol);
  // The text is put together from several nodes: "a&amp;b" gives "a&b", the comment adds nothing,
  // and the CDATA section adds "<d>" literally.
  EXPECT_STREQ("a&b<d>", s->name);
  EXPECT_STREQ("g", s->genre);
  EXPECT_STREQ("d", s->description);
  EXPECT_STREQ("u", s->url);
  EXPECT_STREQ("/m", s->mount);
  EXPECT_STREQ("(null)", s->dumpfile);  // an empty text element
  EXPECT_EQ(64, s->bitrate);
  EXPECT_EQ(0, s->is_public);
  EXPECT_EQ(1, s->reencode);
  EXPECT_EQ(22050, s->out_samplerate);
  EXPECT_EQ(1, s->out_channels);
  EXPECT_EQ(1, bramlo_config.playlist.randomize);
  EXPECT_EQ(BRAMLO_PLAYLIST_PERL, bramlo_config.playlist.type);
  EXPECT_STREQ("list.txt", bramlo_config.playlist.file);
  EXPECT_STREQ("mod", bramlo_config.playlist.module);
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(nullptr, bramlo_config.plugins);  // a later 0 keeps the cross-fade
  EXPECT_STREQ("crossfade", bramlo_config.plugins->name);
  EXPECT_EQ(2, bramlo_config.verbose);
  EXPECT_STREQ("/base", bramlo_config.base_directory);
}

TEST_F(XmlConfigTest, WordsAndEmptyElements) {
  // Protocol words match in any letter case: icy gives 0 and http gives 2. Everything else gives
  // 1, including an unknown word such as ftp and an empty element.
  const struct {
    const char* protocol;
    int value;
  } protocols[] = {{"<Protocol>icy</Protocol>", 0},  {"<Protocol>Http</Protocol>", 2},
                   {"<Protocol>HTTP</Protocol>", 2}, {"<Protocol>xaudiocast</Protocol>", 1},
                   {"<Protocol>ftp</Protocol>", 1},  {"<Protocol/>", 1}};
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.protocol);
    // No word maps to -5, so a field that the load failed to set cannot pass by chance.
    bramlo_config.streams->protocol = -5;
    ASSERT_EQ(1, load(kOpen + "<Stream><Server>" + p.protocol + "</Server></Stream>" + kClose));
    EXPECT_EQ(p.value, bramlo_config.streams->protocol);
  }
  // Type words, unlike protocol words, must match in case: "python" gives 1, but "Python" falls
  // back to 0, as does an empty element.
  const struct {
    const char* type;
    int value;
  } types[] = {{"<Type>python</Type>", 1},
               {"<Type>Python</Type>", 0},
               {"<Type>perl</Type>", 2},
               {"<Type/>", 0}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.type);
    bramlo_config.playlist.type = -5;
    ASSERT_EQ(1, load(kOpen + "<Playlist>" + t.type + "</Playlist>" + kClose));
    EXPECT_EQ(t.value, bramlo_config.playlist.type);
  }
  // An integer element without text leaves its field as it was.
  ASSERT_EQ(1, load(kOpen +
                    "<Stream><Server><Port/></Server><Bitrate><!-- none --></Bitrate>"
                    "<Name/></Stream><Execution><Verbose></Verbose></Execution>" +
                    kClose));
  // These are the defaults from SetUp. A Bitrate holding just a comment counts as having no text,
  // so 128 stays.
  EXPECT_EQ(8000, bramlo_config.streams->port);
  EXPECT_EQ(128, bramlo_config.streams->bitrate);
  EXPECT_EQ(0, bramlo_config.verbose);
  // Text elements behave differently from integers: an empty one overwrites its field with the
  // literal string "(null)".
  EXPECT_STREQ("(null)", bramlo_config.streams->name);
}

TEST_F(XmlConfigTest, StreamsInDocumentOrderFromDefaults) {
  ASSERT_EQ(1, load(kOpen +
                    "<Stream><Mountpoint>/a</Mountpoint><Bitrate>64</Bitrate></Stream>"
                    "<Stream><Mountpoint>/b</Mountpoint></Stream>"
                    "<Stream><Mountpoint>/c</Mountpoint><Server><Port>1</Port></Server></Stream>" +
                    kClose));
  EXPECT_STREQ("/a", stream(0)->mount);
  EXPECT_EQ(64, stream(0)->bitrate);
  EXPECT_STREQ("/b", stream(1)->mount);
  EXPECT_EQ(128, stream(1)->bitrate);  // from the defaults, not the first stream
  EXPECT_STREQ("/c", stream(2)->mount);
  EXPECT_EQ(1, stream(2)->port);
  // Three elements give exactly three streams, so the default stream set up beforehand does not
  // remain as an extra entry.
  EXPECT_EQ(nullptr, stream(3));
}

// Settings take effect while the document is being read. Bogus1 stands before the Execution
// element and is printed; Bogus2 comes after Background has become 1 and is not.
TEST_F(XmlConfigTest, BackgroundSilencesLaterMessages) {
  std::string out;
  ASSERT_EQ(1, load(kOpen + "<Bogus1/><Execution><Background>1</Background></Execution><Bogus2/>" +
                        kClose,
                    &out));
  EXPECT_EQ("Unknown Node: Bogus1\n", out);
}

TEST_F(XmlConfigTest, FindingTheFile) {
  std::string out;
  testing::internal::CaptureStdout();
  // A path that does not exist, a null path and a name of 2000 characters are all passed over
  // without output, so having no configuration file is not an error at this level.
  bramlo_setup_parse_config_file(&bramlo_config, (dir_ / "missing.conf").c_str());
  bramlo_setup_parse_config_file(&bramlo_config, nullptr);
  bramlo_setup_parse_config_file(&bramlo_config, std::string(2000, 'n').c_str());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  write_file(path(),
             kOpen + "<Execution><BaseDirectory>/found</BaseDirectory></Execution>" + kClose);
  bramlo_setup_parse_config_file(&bramlo_config, path().c_str());
  EXPECT_STREQ("/found", bramlo_config.base_directory);

  // The root is never closed, so parsing fails. Here the file exists, and the caller prints the
  // parser's error instead of staying silent.
  write_file(path(), "<Configuration>");
  testing::internal::CaptureStdout();
  bramlo_setup_parse_config_file(&bramlo_config, path().c_str());
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("XML Parser: Error while parsing " + path() + "\n"));

  // Called directly, the parser does treat a file it cannot open as a failure: it returns 0 and
  // records the path with the system's reason for ENOENT.
  EXPECT_EQ(0, bramlo_xml_parse_file(&bramlo_config, (dir_ / "gone").c_str()));
  EXPECT_EQ("XML Parser Error: Could not open configfile. [" + (dir_ / "gone") +
                "]  Error: [No such file or directory]",
            std::string(bramlo_log_get_error()));
}

}  // namespace

namespace {

// The example file in the repository names every element with its default.
TEST_F(XmlConfigTest, ExampleFileHoldsTheDefaults) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, bramlo_xml_parse_file(&bramlo_config, BRAMLO_EXAMPLE_CONFIG));
  // Empty output means that the example file contains no element or stray text the reader would
  // report as unknown.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // A second, separately owned configuration is needed for comparison, because parsing has already
  // written to the global one. It is freed at the end of the test, while TearDown takes care of
  // the global.
  bramlo_config_t defaults = {};
  bramlo_setup_set_defaults(&defaults);
  const bramlo_stream_t* s = bramlo_config.streams;
  const bramlo_stream_t* d = defaults.streams;
  // The comparisons below look at the first stream alone, so a second one has to be ruled out
  // here.
  ASSERT_EQ(nullptr, s->next);
  // The two configurations are compared by string content, not by pointer. EXPECT_STREQ also
  // accepts null on both sides, which covers a default that is unset.
  EXPECT_STREQ(d->host, s->host);
  EXPECT_EQ(d->port, s->port);
  EXPECT_STREQ(d->password, s->password);
  EXPECT_EQ(d->protocol, s->protocol);
  EXPECT_STREQ(d->mount, s->mount);
  // An empty Dumpfile element would store "(null)" and fail here, so the example must not contain
  // one in that form.
  EXPECT_EQ(nullptr, s->dumpfile);
  EXPECT_STREQ(d->name, s->name);
  EXPECT_STREQ(d->genre, s->genre);
  EXPECT_STREQ(d->description, s->description);
  EXPECT_STREQ(d->url, s->url);
  EXPECT_EQ(d->is_public, s->is_public);
  EXPECT_EQ(d->reencode, s->reencode);
  EXPECT_EQ(d->bitrate, s->bitrate);
  EXPECT_EQ(d->out_samplerate, s->out_samplerate);
  EXPECT_EQ(d->out_channels, s->out_channels);
  EXPECT_STREQ(defaults.playlist.file, bramlo_config.playlist.file);
  EXPECT_STREQ(defaults.playlist.module, bramlo_config.playlist.module);
  EXPECT_EQ(0, bramlo_config.playlist.randomize);
  EXPECT_EQ(0, bramlo_config.playlist.type);
  // A positive Crossfade value in the example would install a plugin and break this check.
  EXPECT_EQ(nullptr, bramlo_config.plugins);
  EXPECT_EQ(0, bramlo_config.background);
  EXPECT_EQ(0, bramlo_config.verbose);
  EXPECT_STREQ(defaults.base_directory, bramlo_config.base_directory);
  bramlo_setup_free_config(&defaults);
}

}  // namespace
