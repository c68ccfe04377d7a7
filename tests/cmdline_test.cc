// The command line: the stream rule of -m, every option, usage and the -c pre-scan.
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config.h"
#include "app/util.h"
#include "stream/crossfade.h"

namespace {

// An argument vector that the parser may write into (the -P scrubbing does).
struct argv_t {
  // The program name goes in at index 0, so word i of a case ends up in storage[i + 1]. The
  // pointers are taken after that insertion because it moves the strings, and a short string may
  // keep its characters inside the object. Changing storage later would leave them dangling.
  explicit argv_t(std::vector<std::string> words) : storage(std::move(words)) {
    storage.insert(storage.begin(), "bramlo");
    for (auto& w : storage) pointers.push_back(&w[0]);
    // A real argument vector ends with a null pointer; argc() does not count it.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

class CmdlineTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { bramlo_setup_free_config(&config_); }
  // The defaults again, in place of whatever the case parsed so far.
  void fresh() {
    // Frees what the record owns before the blank one overwrites its pointers. The first call
    // comes from SetUp with a zeroed record, so freeing has to accept one that was never filled.
    bramlo_setup_free_config(&config_);
    bramlo_setup_set_crossfade_factory(bramlo_crossfade_plugin);  // as start-up does
    config_ = bramlo_config_t();
    bramlo_setup_set_defaults(&config_);
  }
  // Settings add up over several calls; a case that needs the defaults back calls fresh() first.
  void parse(argv_t& args) { bramlo_setup_parse_command_line(&config_, args.argv(), args.argc()); }
  // The pointers are borrowed from config_, so take the list again after a parse or fresh() that
  // may drop records.
  std::vector<const bramlo_stream_t*> streams() const {
    std::vector<const bramlo_stream_t*> list;
    for (const bramlo_stream_t* s = config_.streams; s != nullptr; s = s->next) list.push_back(s);
    return list;
  }
  bramlo_config_t config_ = {};
};

// The multi-stream rule: which stream each option acts on.
TEST_F(CmdlineTest, MultiStreamRule) {
  // A -m names the existing first stream the first time and starts a new one after that. In the
  // third case H1 goes to the default stream, -m A renames that same stream, and H2 then replaces
  // H1. In the fourth, -h takes "-m" as its host, so the mount keeps its default. The last shows
  // that the letter after the dash decides and that a stray word is skipped.
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> mounts, hosts;
  } cases[] = {
      {{}, {"/bramlo"}, {"127.0.0.1"}},
      {{"-m", "A", "-h", "H1", "-m", "B", "-h", "H2"}, {"A", "B"}, {"H1", "H2"}},
      {{"-h", "H1", "-m", "A", "-h", "H2"}, {"A"}, {"H2"}},
      {{"-h", "-m"}, {"/bramlo"}, {"-m"}},
      {{"-h", "H0", "-m", "A", "-m", "B", "-m", "C"},
       {"A", "B", "C"},
       {"H0", "127.0.0.1", "127.0.0.1"}},
      {{"-mount", "X", "stray", "-hostile", "H"}, {"X"}, {"H"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    fresh();
    argv_t args(c.words);
    parse(args);
    auto list = streams();
    // Stops the case here on a wrong count, before the loop could index past the expected lists.
    ASSERT_EQ(c.mounts.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(c.mounts[i], list[i]->mount);
      EXPECT_EQ(c.hosts[i], list[i]->host);
    }
  }
}

// A new stream starts from the defaults, not from the stream before it; the
// records behind the first one (from the configuration file) are dropped by a
// second -m and kept by a single one.
TEST_F(CmdlineTest, NewStreamsStartFromDefaults) {
  // Hangs two records behind the default one, as a configuration file with three streams would.
  auto three_streams = [this] {
    config_.streams->next = bramlo_setup_new_stream();
    config_.streams->next->next = bramlo_setup_new_stream();
  };
  three_streams();
  argv_t single({"-m", "A"});
  parse(single);
  EXPECT_EQ(3u, streams().size());
  fresh();
  three_streams();
  // The second -m drops the two extra records and appends B, which leaves two streams instead of
  // four.
  argv_t args({"-m",  "A",  "-b",    "64", "-R", "-s", "-p",   "9000", "-P", "pw", "-t",
               "icy", "-H", "22050", "-N", "1",  "-f", "dump", "-m",   "B",  "-n", "second"});
  parse(args);
  auto list = streams();
  ASSERT_EQ(2u, list.size());
  const bramlo_stream_t* first = list[0];
  EXPECT_STREQ("A", first->mount);
  EXPECT_EQ(64, first->bitrate);
  EXPECT_EQ(1, first->reencode);
  EXPECT_EQ(0, first->is_public);
  EXPECT_EQ(9000, first->port);
  EXPECT_STREQ("pw", first->password);
  EXPECT_EQ(BRAMLO_PROTOCOL_ICY, first->protocol);
  EXPECT_EQ(22050, first->out_samplerate);
  EXPECT_EQ(1, first->out_channels);
  EXPECT_STREQ("dump", first->dumpfile);
  // The options given for A differ from the defaults, so a value carried over from the first
  // stream would show in these checks.
  const bramlo_stream_t* second = list[1];
  EXPECT_STREQ("B", second->mount);
  EXPECT_STREQ("second", second->name);
  EXPECT_EQ(128, second->bitrate);
  EXPECT_EQ(0, second->reencode);
  EXPECT_EQ(1, second->is_public);
  EXPECT_EQ(8000, second->port);
  EXPECT_STREQ("pomgrax", second->password);
  EXPECT_EQ(BRAMLO_PROTOCOL_HTTP, second->protocol);
  EXPECT_EQ(nullptr, second->dumpfile);
  EXPECT_EQ(-1, second->out_samplerate);
}

TEST_F(CmdlineTest, ConfigurationOptionsAndConversions) {
  argv_t skipped({"-c", "-v"});  // -c's argument was the pre-scan's
  parse(skipped);
  EXPECT_EQ(0, config_.verbose);
  // An option takes the next word even when it starts with a dash, as -d does with "-cool".
  // Numbers are read leniently: " 96kbit" gives 96 and "x" gives 0.
  argv_t args({"-B", "-v",    "-r", "-D", "/base", "-F", "list", "-M",      "mod", "-S", "Python",
               "-d", "-cool", "-g", "g",  "-u",    "u",  "-b",   " 96kbit", "-p",  "x"});
  parse(args);
  EXPECT_EQ(1, config_.background);
  EXPECT_EQ(1, config_.verbose);
  EXPECT_EQ(1, config_.playlist.randomize);
  EXPECT_STREQ("/base", config_.base_directory);
  EXPECT_STREQ("list", config_.playlist.file);
  EXPECT_STREQ("mod", config_.playlist.module);
  EXPECT_EQ(BRAMLO_PLAYLIST_BUILTIN, config_.playlist.type);  // the comparison is exact
  EXPECT_STREQ("-cool", config_.streams->description);
  EXPECT_STREQ("g", config_.streams->genre);
  EXPECT_STREQ("u", config_.streams->url);
  EXPECT_EQ(96, config_.streams->bitrate);
  EXPECT_EQ(0, config_.streams->port);

  // The unknown word comes last, after perl has set a type, so it shows that such a word resets
  // the type to 0 and does not keep the old one.
  for (const auto& [word, type] : std::vector<std::pair<std::string, int>>{
           {"python", BRAMLO_PLAYLIST_PYTHON}, {"perl", BRAMLO_PLAYLIST_PERL}, {"x", 0}}) {
    argv_t s({"-S", word});
    parse(s);
    EXPECT_EQ(type, config_.playlist.type) << word;
  }
  for (const auto& [word, protocol] :
       std::vector<std::pair<std::string, int>>{{"http", BRAMLO_PROTOCOL_HTTP},
                                                {"xaudiocast", BRAMLO_PROTOCOL_XAUDIOCAST},
                                                {"icy", BRAMLO_PROTOCOL_ICY}}) {
    argv_t t({"-t", word});
    parse(t);
    EXPECT_EQ(protocol, config_.streams->protocol) << word;
  }
}

TEST_F(CmdlineTest, CrossfadeOption) {
  // Zero and negative lengths add no plugin; "-3" is still taken as the argument of -C.
  argv_t none({"-C", "0", "-C", "-3"});
  parse(none);
  EXPECT_EQ(nullptr, config_.plugins);
  // The -v behind it shows that -C takes exactly one word.
  argv_t five({"-C", "5", "-v"});
  parse(five);
  ASSERT_NE(nullptr, config_.plugins);
  EXPECT_STREQ("crossfade", config_.plugins->name);
  EXPECT_EQ(nullptr, config_.plugins->next);
  EXPECT_EQ(1, config_.verbose);
  argv_t again({"-C", "2"});
  parse(again);
  EXPECT_EQ(bramlo_crossfade_plugin(2), config_.plugins);  // the same single record
}

TEST_F(CmdlineTest, UnknownLettersPrintUsageAndConsumeNothing) {
  testing::internal::CaptureStdout();
  // If an unknown letter swallowed the following word, -v or -n would be lost. -i prints the usage
  // text too, although that text lists it.
  argv_t args({"-x", "-v", "-", "-i", "-n", "name", "-"});
  parse(args);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, config_.verbose);
  EXPECT_STREQ("name", config_.streams->name);
  // Four usage texts: for -x, "-", -i and the last "-".
  size_t count = 0;
  // Counts the text's opening line; each search resumes one character past the last match.
  for (size_t at = out.find("This is bramlo 0.4\n"); at != std::string::npos;
       at = out.find("This is bramlo 0.4\n", at + 1))
    ++count;
  EXPECT_EQ(4u, count);
}

TEST_F(CmdlineTest, PasswordsAreScrubbedFromTheArgumentVector) {
  argv_t args({"-P", "secret", "-m", "A", "-m", "B", "-P", "other", "-n", "-P"});
  parse(args);
  // Each character is replaced by an x in place, so the length stays: six for "secret", five for
  // "other". The index is one higher than in the list above because of the program name.
  EXPECT_EQ("xxxxxx", args.storage[2]);
  EXPECT_EQ("xxxxx", args.storage[8]);
  EXPECT_EQ("-P", args.storage[10]);  // the name "-P" is no password
  auto list = streams();
  ASSERT_EQ(2u, list.size());
  // The streams still hold the plain passwords, so they must have been copied before the
  // scrubbing.
  EXPECT_STREQ("secret", list[0]->password);
  EXPECT_STREQ("other", list[1]->password);
  EXPECT_STREQ("-P", list[1]->name);
}

TEST_F(CmdlineTest, PreScanForTheConfigurationFile) {
  // The last -c wins, and any word starting with "-c" counts as one, hence "-config" and "-cool".
  // A word taken as the argument is not examined again, so "-c -c" names a file "-c". A -c with
  // nothing behind it stores the text "(null)", not a null pointer.
  const struct {
    std::vector<std::string> words;
    const char* file;
  } cases[] = {
      {{}, "bramlo.conf"},
      {{"-c", "a.conf"}, "a.conf"},
      {{"-c", "a.conf", "-config", "b.conf"}, "b.conf"},
      {{"-d", "-cool", "c.conf"}, "c.conf"},  // the pre-scan cannot know -d's argument
      {{"-c", "-c"}, "-c"},
      {{"-v", "-c"}, "(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    argv_t args(c.words);
    // config_ is not renewed between the cases, so the default name is put back each time; the
    // case without words expects it untouched.
    bramlo_setup_set_string(&config_.config_file, "bramlo.conf");
    bramlo_setup_parse_configfile_option(&config_, args.argv(), args.argc());
    EXPECT_STREQ(c.file, config_.config_file);
  }
}

TEST(CmdlineTextTest, UsageAndVersionTexts) {
  testing::internal::CaptureStdout();
  bramlo_setup_usage();
  std::string usage = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      0u, usage.find(
              "This is bramlo 0.4\nbramlo <options>\nOptions:\n\t-B (Background (daemon mode))\n"));
  // Three heading lines and 25 option lines, each of the latter with one tab, make 28.
  EXPECT_EQ(28, std::count(usage.begin(), usage.end(), '\n'));
  EXPECT_EQ(25, std::count(usage.begin(), usage.end(), '\t'));
  EXPECT_NE(std::string::npos, usage.find("\t-i (use icy headers)\n"));
  // The last match must start exactly its own length before the end, so this option closes the
  // text.
  EXPECT_EQ(usage.size() - std::string("\t-N <reencoded number of channels>\n").size(),
            usage.rfind("\t-N <reencoded number of channels>\n"));

  testing::internal::CaptureStdout();
  // The whole output is compared, including the blank after the last feature.
  bramlo_setup_version();
  EXPECT_EQ(
      "bramlo 0.4\nFeatures: LAME libxml Vorbis \nSystem configuration file: "
      "/usr/local/etc/bramlo.conf\n",
      testing::internal::GetCapturedStdout());
}

}  // namespace
