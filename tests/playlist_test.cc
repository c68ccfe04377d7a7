// The playlist dispatchers and the builtin handler, against real files in a
// fresh base directory per test.

#include "playlist/playlist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "app/setup.h"
#include "app/util.h"
#include "playlist/builtin.h"
#include "playlist/builtin_internal.h"
#include "tests/support/files.h"

namespace {

// One get_next result: the entry and its line number; kNone ends a sequence.
using served_t = std::pair<std::string, int>;
const std::string kNone = "<none>";

// The handler under test and bramlo_config are process-wide, so the fixture resets both around
// each test. The tests mostly call the builtin handler directly; those on the dispatchers go
// through bramlo_playlist_initialize.
class PlaylistTest : public ::testing::Test {
 protected:
  // The base directory is set before the log is opened, because log_count reads bramlo.log from
  // that directory. The callbacks are cleared so that a test starts with no handler installed,
  // which DispatchersBeforeAndAfterInitialization depends on.
  void SetUp() override {
    list_ = dir_ + "/list.txt";
    bramlo_config.background = 1;  // the log file only, nothing on standard output
    bramlo_config.verbose = 1;
    bramlo_setup_set_string(&bramlo_config.base_directory, dir_.c_str());
    bramlo_setup_set_string(&bramlo_config.playlist.file, list_.c_str());
    bramlo_config.playlist.randomize = 0;
    bramlo_config.playlist.type = BRAMLO_PLAYLIST_BUILTIN;
    bramlo_config.playlist.get_next = nullptr;
    bramlo_config.playlist.get_metadata = nullptr;
    bramlo_config.playlist.get_lineno = nullptr;
    bramlo_config.playlist.reload = nullptr;
    bramlo_config.playlist.shutdown = nullptr;
    ASSERT_EQ(1, bramlo_log_open_logfile());
  }

  // Shuts the builtin handler down directly, since many tests never install it through the
  // dispatcher. Some tests have already shut it down by then, so the call has to work with nothing
  // open. The pointers become null after the free so that the next SetUp does not start from freed
  // strings.
  void TearDown() override {
    bramlo_playlist_builtin_shutdown();
    bramlo_playlist_reset_for_tests();
    bramlo_log_close_logfile();
    bramlo_util_free(bramlo_config.base_directory);
    bramlo_util_free(bramlo_config.playlist.file);
    bramlo_config.base_directory = nullptr;
    bramlo_config.playlist.file = nullptr;
  }

  // Replaces the playlist by a new file (a new inode, so that a stream still
  // open on the old one keeps the old content), with mtime when it is given.
  void write_list(const std::string& content, time_t mtime = 0) {
    const std::string temporary = dir_ + "/list.new";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A stream still open could write later and overwrite the modification time set below.
    std::ofstream(temporary, std::ios::binary) << content;
    if (mtime != 0) {
      const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, temporary.c_str(), times, 0));
    }
    // The time is set before the rename, so the list never appears under its real name with a
    // wrong modification time.
    ASSERT_EQ(0, rename(temporary.c_str(), list_.c_str()));
  }

  // Whole seconds only. Two writes in one test can fall into the same second, so tests that need a
  // newer file add 10 to this value instead of relying on the clock.
  time_t list_mtime() {
    struct stat st;
    EXPECT_EQ(0, stat(list_.c_str(), &st));
    return st.st_mtime;
  }

  // Serves up to count entries, stopping after the first none.
  std::vector<served_t> serve(int count) {
    // The line number belongs to the entry served last, so it is asked for before the next
    // get_next. The caller owns the returned name and frees it after the copy into the result. The
    // result is shorter than count when the list ends early.
    std::vector<served_t> result;
    for (int i = 0; i < count; ++i) {
      char* name = bramlo_playlist_builtin_get_next();
      if (name == nullptr) {
        result.emplace_back(kNone, 0);
        break;
      }
      result.emplace_back(name, bramlo_playlist_builtin_get_lineno());
      bramlo_util_free(name);
    }
    return result;
  }

  std::vector<std::string> names(int count) {
    std::vector<std::string> result;
    for (const auto& s : serve(count)) result.push_back(s.first);
    return result;
  }

  // Counts matches in the whole log since it was opened, not since the last call. Tests that loop
  // over cases must compare with an earlier count or start a new log.
  size_t log_count(const std::string& line) {
    return bramlo_testing::count_of(bramlo_testing::read_file(dir_ + "/bramlo.log"), line);
  }

  // The order of a directory iteration is unspecified, hence the sort before names are compared.
  std::vector<std::string> directory() {
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      entries.push_back(e.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // The name that the handler gives its shuffled copy in the base directory; it must stay in step
  // with the handler for the link test to hit the right path.
  std::string copy_name() { return "bramlo.playlist." + std::to_string(getpid()); }

  // Declared before dir_, which is initialized from it; members are initialized in the order of
  // declaration.
  bramlo_testing::temp_dir temp_;
  const std::string dir_ = temp_.path();
  std::string list_;
};

// One call passes over one obstacle, a blank line or the end of the file, and gives none at a
// second one. In "\na\nb\n" the first call passes the blank line, but after b the wrap is already
// the one obstacle and the blank line behind it ends the list. A blank line passed over is not
// counted: in "a\n\nb\n" the entry b has number 2.
TEST_F(PlaylistTest, FilesServeTheirEntriesInOrder) {
  // Longer than one entry can be: it is served as 1023 and then 477 characters. Each piece counts
  // as a line, so the b after it has number 3.
  const std::string x1500(1500, 'x');
  const struct {
    const char* what;
    std::string content;
    std::vector<served_t> expected;
  } cases[] = {
      {"two lines", "a\nb\n", {{"a", 1}, {"b", 2}, {"a", 1}, {"b", 2}}},
      {"no final newline", "a\nb", {{"a", 1}, {"b", 2}, {"a", 1}}},
      {"one blank line passed over", "a\n\nb\n", {{"a", 1}, {"b", 2}, {"a", 1}}},
      {"two blank lines end the list", "a\n\n\nb\n", {{"a", 1}, {kNone, 0}}},
      {"blank last line", "a\n\n", {{"a", 1}, {kNone, 0}}},
      {"blank first line ends at the wrap", "\na\nb\n", {{"a", 1}, {"b", 2}, {kNone, 0}}},
      {"empty file", "", {{kNone, 0}}},
      {"1500 characters as two entries",
       x1500 + "\nb\n",
       {{x1500.substr(0, 1023), 1}, {x1500.substr(1023), 2}, {"b", 3}, {x1500.substr(0, 1023), 1}}},
      {"CRLF line ends", "a\r\nb\r\n", {{"a", 1}, {"b", 2}, {"a", 1}}},
      {"blanks are part of the name", " a b \n", {{" a b ", 1}, {" a b ", 1}}},
      {"carriage return only before a newline", "a\rb\nc\r", {{"a\rb", 1}, {"c\r", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_list(c.content);
    ASSERT_EQ(1, bramlo_playlist_builtin_initialize(&bramlo_config.playlist));
    EXPECT_EQ(c.expected, serve(static_cast<int>(c.expected.size())));
    bramlo_playlist_builtin_shutdown();
  }
}

// The rewind happens in the call that finds no more lines, not in the one that serves the last
// entry. Two calls therefore log none, and the third logs one and serves a again.
TEST_F(PlaylistTest, RewindIsLoggedOncePerWrap) {
  write_list("a\nb\n");
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  serve(2);
  EXPECT_EQ(0u, log_count("DEBUG: Reached end of playlist, rewinding\n"));
  serve(1);
  EXPECT_EQ(1u, log_count("DEBUG: Reached end of playlist, rewinding\n"));
  EXPECT_EQ(1u, log_count("DEBUG: Builtin playlist handler serving: b\n"));
}

TEST_F(PlaylistTest, GrowingModificationTimeReopensAtTheSameLine) {
  const struct {
    const char* what;
    std::string replacement;
    served_t expected;
  } cases[] = {
      {"longer file: its fourth line", "1\n2\n3\n4\n5\n", {"4", 4}},
      {"shorter file: rewound to its first line", "1\n2\n", {"1", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_list("a\nb\nc\nd\ne\n");
    bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
    ASSERT_EQ(3u, serve(3).size());
    // The log keeps the reopen lines of earlier cases, so only the difference counts.
    const size_t reopens = log_count("DEBUG: Reopening playlist file\n");
    write_list(c.replacement, list_mtime() + 10);
    EXPECT_EQ((std::vector<served_t>{c.expected}), serve(1));
    EXPECT_EQ(reopens + 1, log_count("DEBUG: Reopening playlist file\n"));
    bramlo_playlist_builtin_shutdown();
  }
}

// The replacement differs in content, so a reopen would show up as 2 or 3 in place of b or c. The
// final c comes from the old inode, which the handler still has open after the rename.
TEST_F(PlaylistTest, EqualOrOlderModificationTimeKeepsTheOpenFile) {
  write_list("a\nb\nc\n");
  const time_t original = list_mtime();
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  serve(1);
  write_list("1\n2\n3\n", original);
  serve(1);
  write_list("1\n2\n3\n", original - 10);
  EXPECT_EQ((std::vector<served_t>{{"c", 3}}), serve(1));
  EXPECT_EQ(0u, log_count("Reopening playlist file"));
}

// A playlist fed through a FIFO: every write raises its modification time,
// yet the lines are read on as they come, none skipped, and the list ends
// when the writer goes.
TEST_F(PlaylistTest, FifoIsReadOnWhenItsModificationTimeGrowsAndReopenedAtItsEnd) {
  ASSERT_EQ(0, mkfifo(list_.c_str(), 0600));
  // Read and write: the handler's open finds a writer, and no read blocks on
  // an empty pipe as long as the test writes before it asks.
  int writer = open(list_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The write itself sets the modification time to now, so the chosen time is put in place after
  // it.
  auto feed = [&](const std::string& lines, time_t mtime) {
    ASSERT_EQ(static_cast<ssize_t>(lines.size()), write(writer, lines.data(), lines.size()));
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, list_.c_str(), times, 0));
  };
  feed("a\n", list_mtime());
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_EQ((std::vector<served_t>{{"a", 1}}), serve(1));
  feed("b\nc\n", list_mtime() + 10);
  // A reopen would skip a line here, and wait for more at the next one.
  ASSERT_EQ((std::vector<served_t>{{"b", 2}}), serve(1));
  // Written while c is still unread, so that both calls below find a line and neither blocks.
  feed("d\n", list_mtime() + 10);
  EXPECT_EQ((std::vector<served_t>{{"c", 3}, {"d", 4}}), serve(2));
  EXPECT_EQ(0u, log_count("Reopening playlist file"));
  // The writer is gone: the FIFO cannot be rewound, the handler opens it anew
  // and waits there for the next writer, whose lines count from 1.
  close(writer);
  // Opening a FIFO for reading blocks until a writer opens it, and the handler does that inside
  // serve on this thread; the writer therefore needs a thread of its own.
  std::thread next([this] {
    const int fd = bramlo_testing::open_fifo_writer(list_);
    if (fd < 0) return;
    EXPECT_EQ(2, write(fd, "e\n", 2));
    close(fd);
  });
  // EXPECT and not ASSERT: leaving the test before the join would destroy a joinable thread, which
  // terminates the process.
  EXPECT_EQ((std::vector<served_t>{{"e", 1}}), serve(1));
  next.join();
  EXPECT_EQ(1u, log_count("DEBUG: Reopening playlist file\n"));
  EXPECT_EQ(0u, log_count("rewinding"));
}

TEST_F(PlaylistTest, ShuffledListIsReproducibleAndItsCopyIsUnlinked) {
  std::string content;
  std::vector<std::string> entries;
  for (int i = 0; i < 20; ++i) {
    entries.push_back("track" + std::to_string(i));
    content += entries.back() + "\r\n";
  }
  write_list(content);
  bramlo_config.playlist.randomize = 1;
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_EQ(1u, log_count("DEBUG: Randomizing playlist...\n"));
  // The copy is already gone from the directory, yet it is served and rewound below: an unlinked
  // file keeps its content as long as a stream has it open.
  EXPECT_EQ((std::vector<std::string>{"bramlo.log", "list.txt"}), directory());
  const std::vector<std::string> first = names(20);
  // The same order again after the rewind of the copy, and after a restart
  // with the same process id.
  EXPECT_EQ(first, names(20));
  bramlo_playlist_builtin_shutdown();
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_EQ(first, names(20));

  EXPECT_NE(entries, first);
  std::vector<std::string> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  std::sort(entries.begin(), entries.end());
  // Sorted, both lists must match exactly: nothing lost or doubled by the shuffle, and no carriage
  // return left in a name.
  EXPECT_EQ(entries, sorted);

  // A shuffled list is never compared with the file again.
  write_list("other\n", list_mtime() + 10);
  EXPECT_EQ(first[0], names(1)[0]);
}

// Repeats the shuffle by hand from the same seed, the process id. Slots are filled from the last
// down, and each draw is scaled by the full count of 3, not by the slots left. With draws 16838
// and 5758 the indexes are 1 and 0: a b c becomes a c b, then c a b. The list is served from its
// end, so b, a, c, and then b again.
TEST_F(PlaylistTest, ShuffleSwapsWithTheWholeCountScalingEachDraw) {
  bramlo_playlist_builtin_seed(static_cast<unsigned int>(getpid()));
  const int r1 = bramlo_playlist_builtin_rand();
  const int r2 = bramlo_playlist_builtin_rand();
  std::vector<std::string> a = {"a", "b", "c"};
  std::swap(a[3 * r1 / 32768], a[2]);
  std::swap(a[3 * r2 / 32768], a[1]);

  write_list("a\nb\nc");
  bramlo_config.playlist.randomize = 1;
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_EQ((std::vector<std::string>{a[2], a[1], a[0], a[2]}), names(4));
}

TEST_F(PlaylistTest, GeneratorDrawsFifteenBits) {
  bramlo_playlist_builtin_seed(1);
  const int expected[] = {16838, 5758, 10113, 17515};
  for (int e : expected) EXPECT_EQ(e, bramlo_playlist_builtin_rand());
  // The largest seed checks that the arithmetic stays within 0 to 32767. The shuffle relies on
  // that range: count * draw / 32768 is then always below count and not negative.
  bramlo_playlist_builtin_seed(0xffffffffu);
  for (int i = 0; i < 100000; ++i) {
    const int r = bramlo_playlist_builtin_rand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
}

// With one entry the wrap serves it again; with none the shuffle has nothing to swap and the first
// call already gives none.
TEST_F(PlaylistTest, ShuffleOfOneOrNoEntry) {
  bramlo_config.playlist.randomize = 1;
  write_list("only\n");
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_EQ((std::vector<std::string>{"only", "only"}), names(2));
  bramlo_playlist_builtin_shutdown();
  write_list("");
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_EQ(std::vector<std::string>{kNone}, names(1));
}

// The link stands at the copy's name before the handler starts. The handler must give up the copy,
// log the error and serve the list itself, which shows as file order; the link's target keeps its
// content.
TEST_F(PlaylistTest, PlantedLinkAtTheCopysNameIsNotFollowed) {
  const std::string target = dir_ + "/victim";
  std::ofstream(target) << "keep\n";
  ASSERT_EQ(0, symlink(target.c_str(), (dir_ + "/" + copy_name()).c_str()));
  write_list("a\nb\nc\n");
  bramlo_config.playlist.randomize = 1;
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_EQ(
      1u, log_count("Error writing randomized playlist file: " + dir_ + "/" + copy_name() + "\n"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "a"}), names(4));  // file order
  EXPECT_EQ("keep\n", bramlo_testing::read_file(target));
}

TEST_F(PlaylistTest, CopyPathThatDoesNotFitIsRefused) {
  write_list("a\nb\nc\n");
  bramlo_config.playlist.randomize = 1;
  // The base comes to 1011 characters whatever the length of dir_, which must not exceed 1010.
  // With the slash, the 16 fixed characters of the copy's name and the process id, the path is
  // longer than 1028.
  const std::string base = dir_ + "/" + std::string(1010 - dir_.size(), 'd');
  bramlo_setup_set_string(&bramlo_config.base_directory, base.c_str());
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  // The error only costs the shuffle: the list is served in file order, and a missing base
  // directory below ends the same way.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "a"}), names(4));

  bramlo_playlist_builtin_shutdown();
  bramlo_util_free(bramlo_config.base_directory);
  bramlo_config.base_directory = nullptr;
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(2));
}

// A directory in the file's place, newer than the file: not a regular file,
// so the open file is read on.  A reopen finds the directory, which opens but
// cannot be read, and leaves no file open.
TEST_F(PlaylistTest, DirectoryInThePlaceOfTheFile) {
  write_list("a\nb\n");
  bramlo_playlist_builtin_initialize(&bramlo_config.playlist);
  serve(1);
  const time_t later = list_mtime() + 10;
  ASSERT_EQ(0, unlink(list_.c_str()));
  ASSERT_EQ(0, mkdir(list_.c_str(), 0700));
  // Newer than the open file, so that only the check for a regular file can keep the handler from
  // reopening.
  const struct timespec times[2] = {{later, 0}, {later, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, list_.c_str(), times, 0));
  EXPECT_EQ((std::vector<served_t>{{"b", 2}}), serve(1));
  EXPECT_EQ(0u, log_count("Reopening playlist file"));

  EXPECT_EQ(0, bramlo_playlist_builtin_reopen(&bramlo_config.playlist));
  EXPECT_STREQ("Error seeking in playlist file", bramlo_log_get_error());
  // No file is open now; the next call tries to open it again.
  ASSERT_EQ(0, rmdir(list_.c_str()));
  EXPECT_EQ((std::vector<served_t>{{kNone, 0}}), serve(1));
  EXPECT_EQ("Could not open playlist file: " + list_, std::string(bramlo_log_get_error()));
  // The line count survives the failed opens. Two entries had been served, a and b, so the new
  // file is skipped by two lines and its third is next.
  write_list("1\n2\n3\n");
  EXPECT_EQ((std::vector<served_t>{{"3", 3}}), serve(1));
}

// A line counts up to its newline here, so the 1500 characters are one line, although get_next
// serves them as two entries. Skipping all 3 lines succeeds and leaves the stream at its end,
// where read_line gives an empty string; a fourth line is missing and the result is 0. A null next
// means that the rest is not compared.
TEST_F(PlaylistTest, SkipLinesCountsWholeLines) {
  const std::string path = dir_ + "/skip.txt";
  std::ofstream(path) << std::string(1500, 'x') << "\nb\nc\n";
  const struct {
    int n;
    int result;
    const char* next;
  } cases[] = {{0, 1, nullptr}, {1, 1, "b\n"}, {2, 1, "c\n"}, {3, 1, ""}, {4, 0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c.result, bramlo_playlist_builtin_skip_lines(c.n, f));
    if (c.next != nullptr) {
      char* line = bramlo_util_read_line(f);
      EXPECT_STREQ(c.next, line);
      bramlo_util_free(line);
    }
    fclose(f);
  }
}

TEST_F(PlaylistTest, OpenNeedsAFileName) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(name != nullptr ? "empty" : "none");
    bramlo_util_free(bramlo_config.playlist.file);
    // Allocated with bramlo_util_strdup because the next round or TearDown releases it with
    // bramlo_util_free.
    bramlo_config.playlist.file = name != nullptr ? bramlo_util_strdup(name) : nullptr;
    // Overwrites the last error, so that the message left by the first round cannot satisfy the
    // second.
    bramlo_log_error("unchanged");
    EXPECT_EQ(0, bramlo_playlist_builtin_open(&bramlo_config.playlist));
    EXPECT_STREQ("Playlist file is not set!", bramlo_log_get_error());
  }
}

// With no callbacks installed the dispatchers answer 0 or null. The builtin handler installs no
// reload, so that dispatcher still answers 0 after initialization.
TEST_F(PlaylistTest, DispatchersBeforeAndAfterInitialization) {
  EXPECT_EQ(0, bramlo_playlist_shutdown());
  EXPECT_EQ(0, bramlo_playlist_get_lineno());
  EXPECT_EQ(nullptr, bramlo_playlist_get_metadata());
  EXPECT_EQ(0, bramlo_playlist_reload());

  write_list("a\nb\n");
  EXPECT_EQ(1, bramlo_playlist_initialize());
  EXPECT_EQ(1u, log_count("DEBUG: Initializing playlist handler...\n"));
  // The spelling is that of the handler's own log message; the two have to change together.
  EXPECT_EQ(1u, log_count("DEBUG: Initializing builting playlist handler...\n"));
  char* name = bramlo_playlist_get_next();
  EXPECT_STREQ("a", name);
  bramlo_util_free(name);
  EXPECT_EQ(1, bramlo_playlist_get_lineno());
  EXPECT_EQ(nullptr, bramlo_playlist_get_metadata());
  EXPECT_EQ(nullptr, bramlo_config.playlist.reload);
  EXPECT_EQ(0, bramlo_playlist_reload());
  EXPECT_EQ(0, bramlo_playlist_shutdown());
  EXPECT_EQ(0, bramlo_playlist_shutdown());  // nothing open any more
}

// Start-up failures end the process through the shut-down routine.
TEST_F(PlaylistTest, FailedInitializationEndsTheProgram) {
  const struct {
    int type;
    bool list_exists;
    const char* line;
  } cases[] = {
      {BRAMLO_PLAYLIST_PYTHON, true,
       "Initialization of playlist handler failed. [This binary has no support for embedded "
       "python]\n"},
      {BRAMLO_PLAYLIST_PERL, true,
       "Initialization of playlist handler failed. [This binary has no support for embedded "
       "perl]\n"},
      {7, true, "Initialization of playlist handler failed. [Unknown playlist module!]\n"},
      {-1, true, "Initialization of playlist handler failed. [Unknown playlist module!]\n"},
      {BRAMLO_PLAYLIST_BUILTIN, false, "Could not find a valid playlist file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.list_exists) {
      write_list("a\n");
    } else {
      unlink(list_.c_str());
    }
    bramlo_config.playlist.type = c.type;
    // The statement runs in a child process, which exits with 1. Its log lines go to the file in
    // the shared directory, where the parent counts them afterwards.
    EXPECT_EXIT(
        {
          bramlo_setup_install();
          bramlo_playlist_initialize();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(1u, log_count(c.line));
    // Only the builtin type gets as far as starting its handler, and it fails there for want of
    // the file.
    EXPECT_EQ(c.type == BRAMLO_PLAYLIST_BUILTIN ? 1u : 0u, log_count("Initializing builting"));
    // Each case needs an empty log: types 7 and -1 write the same line, which would otherwise be
    // counted twice. The log must be reopened after the removal, since the open stream still
    // belongs to the removed file.
    std::filesystem::remove(dir_ + "/bramlo.log");
    bramlo_log_reopen_logfile();
  }
}

}  // namespace
