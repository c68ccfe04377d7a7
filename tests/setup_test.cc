// Start-up: the bramlo binary run without a server (exit statuses and texts,
// the configuration sources and their precedence, its standard descriptors,
// background mode with its pid file), and start-up's steps in process (the
// handles' settings, the pid file, the child signal's reaping).
#include "app/setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "app/util.h"
#include "client/skrel.h"
#include "support/timing.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

#ifndef BRAMLO_BINARY
#error "BRAMLO_BINARY must name the bramlo binary"
#endif

namespace {

using bramlo_testing::child;
using bramlo_testing::ends_with;
using bramlo_testing::eventually;
using bramlo_testing::exists;
using bramlo_testing::read_file;
using bramlo_testing::temp_dir;
using bramlo_testing::wait_reparented;
using bramlo_testing::write_file;
using namespace std::chrono_literals;

const std::string kNs = "<Configuration xmlns=\"http://bramlo.example.org/projects/bramlo\">";
const std::string kExiting = "Bramlo Exiting...\n";

std::string usage_text() {
  return "This is bramlo 0.4\nbramlo <options>\nOptions:\n\t-B (Background (daemon mode))\n"
         "\t-b <stream bitrate>\n\t-C <crossfade seconds>\n\t-c <configfile>\n"
         "\t-D <base directory>\n\t-d <stream description>\n\t-f <dumpfile on server>\n"
         "\t-F <playlist>\n\t-g <stream genre>\n\t-h <host>\n\t-i (use icy headers)\n"
         "\t-M <interpreter module>\n\t-m <mountpoint>\n\t-n <stream name>\n\t-p <port>\n"
         "\t-P <password>\n\t-R (activate reencoding)\n\t-r (randomize playlist)\n"
         "\t-s (private stream)\n\t-S <perl|python|builtin>\n\t-t <http|xaudiocast|icy>\n"
         "\t-u <stream url>\n\t-v (verbose output)\n\t-H <reencoded sample rate>\n"
         "\t-N <reencoded number of channels>\n";
}

std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST(SetupTest, VersionAndTheOrderOfFatalOptions) {
  temp_dir dir;
  const std::string version =
      "bramlo 0.4\nFeatures: LAME libxml Vorbis \nSystem configuration file: "
      "/usr/local/etc/bramlo.conf\n";
  {
    child p(BRAMLO_BINARY, {"-D", dir.path(), "-V", "-t", "bogus"}, dir.path());
    EXPECT_EQ(0, p.wait());
    EXPECT_EQ(version, p.out());
    EXPECT_EQ("", p.err());
  }
  child p(BRAMLO_BINARY, {"-D", dir.path(), "-t", "bogus", "-V"}, dir.path());
  EXPECT_EQ(1, p.wait());
  EXPECT_EQ("Unknown protocol bogus. Use 'http', 'xaudiocast' or 'icy'.\n", p.err());
  EXPECT_EQ(kExiting, p.out());
}

TEST(SetupTest, OptionErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
    int usages;  // usage texts before "Bramlo Exiting..."
  } cases[] = {
      {{"-p"}, "Option p requires an argument!\n", 1},
      {{"-x"}, "Option x requires an argument!\n", 1},
      {{"-x", "-v", "-p"}, "Option p requires an argument!\n", 2},
      {{"--help"}, "Option - requires an argument!\n", 1},
      {{"-help"}, "Option h requires an argument!\n", 1},
      {{"-c"}, "Option c requires an argument!\n", 1},
      {{"-t", "HTTP"}, "Unknown protocol HTTP. Use 'http', 'xaudiocast' or 'icy'.\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    temp_dir dir;
    write_file(dir / "bramlo.cue", "old cue\n");
    std::vector<std::string> args = {"-D", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    child p(BRAMLO_BINARY, args, dir.path());
    EXPECT_EQ(1, p.wait());
    EXPECT_EQ(c.err, p.err());
    std::string expected;
    for (int i = 0; i < c.usages; ++i) expected += usage_text();
    EXPECT_EQ(expected + kExiting, p.out());
    EXPECT_FALSE(exists(dir / "bramlo.cue"));  // removed on the way out
    EXPECT_FALSE(exists(dir / "bramlo.log"));  // the log was never opened
  }
}

// What the handles are given: defaults < configuration file < command line,
// read back from the debug block, which never shows the password.
TEST(SetupTest, PrecedenceAndTheDebugBlock) {
  const std::string three_streams =
      kNs +
      "<Stream><Name>file name</Name><Genre>file genre</Genre>"
      " <Server><Hostname>filehost</Hostname><Port>7000</Port><Password>filepw</Password>"
      " <Protocol>icy</Protocol></Server></Stream>"
      "<Stream><Mountpoint>/second</Mountpoint></Stream>"
      "<Stream><Mountpoint>/third</Mountpoint><Dumpfile>dump</Dumpfile></Stream>"
      "<Execution><Verbose>1</Verbose></Execution></Configuration>";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"defaults",
       {"-v", "-C", "2"},
       {"DEBUG: Stream: 0\n", "DEBUG: Host: 127.0.0.1:8000 (protocol: http)\n",
        "DEBUG: Mount: /bramlo\n",
        "DEBUG: Name: Default stream name\tURL: http://bramlo.example.org/\n",
        "DEBUG: Genre: Default genre\tDesc: Default description\n",
        "DEBUG: Bitrate: 128\tPublic: 1\n", "DEBUG: Dump file: (null)\n",
        // The plug-in is shut down although the failed start never initialised it.
        "DEBUG: Crossfader shutting down\n"},
       {"DEBUG: Stream: 1\n", "pomgrax", "Crossfading"}},
      {"file then command line",
       {"-c", "three.conf", "-n", "line name", "-m", "A", "-s", "-b", "64"},
       {"DEBUG: Stream: 0\n", "DEBUG: Host: filehost:7000 (protocol: icy)\n", "DEBUG: Mount: /A\n",
        "DEBUG: Name: line name\tURL: http://bramlo.example.org/\n",
        "DEBUG: Genre: file genre\tDesc: Default description\n", "DEBUG: Bitrate: 64\tPublic: 0\n",
        "DEBUG: Stream: 1\n", "DEBUG: Mount: /second\n", "DEBUG: Stream: 2\n",
        "DEBUG: Dump file: dump\n"},
       {"DEBUG: Stream: 3\n", "filepw"}},
      {"second -m drops the file's later streams",
       {"-c", "three.conf", "-m", "A", "-m", "B", "-t", "xaudiocast", "-P", "linepw", "-f", "d2"},
       {"DEBUG: Stream: 0\n", "DEBUG: Mount: /A\n", "DEBUG: Stream: 1\n", "DEBUG: Mount: /B\n",
        "DEBUG: Host: 127.0.0.1:8000 (protocol: xaudiocast)\n", "DEBUG: Dump file: d2\n"},
       {"DEBUG: Stream: 2\n", "/second", "linepw", "filepw"}},
      {"line breaks in the texts show as blanks",
       {"-v", "-h", "lo\ncal", "-m", "/a\nb", "-n", "n\r\nm", "-u", "u\nrl", "-g", "g\ne", "-d",
        "d\re", "-f", "du\nmp"},
       {"DEBUG: Host: lo cal:8000 (protocol: http)\n", "DEBUG: Mount: /a b\n",
        "DEBUG: Name: n  m\tURL: u rl\n", "DEBUG: Genre: g e\tDesc: d e\n",
        "DEBUG: Dump file: du mp\n"},
       {"\nb\n", "\ncal", "\nrl", "\ne\t", "\rm", "\nmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir / "three.conf", three_streams);
    std::vector<std::string> args = {"-D", dir.path(), "-F", dir / "missing.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    child p(BRAMLO_BINARY, args, dir.path());
    EXPECT_EQ(1, p.wait());
    std::string log = read_file(dir / "bramlo.log");
    EXPECT_TRUE(ends_with(p.out(), kExiting)) << p.out();
    EXPECT_EQ(0u, log.find("Logfile opened\n")) << log;
    for (const auto& line : c.present) EXPECT_NE(std::string::npos, log.find(line)) << line;
    for (const auto& text : c.absent) {
      EXPECT_EQ(std::string::npos, log.find(text)) << text;
      EXPECT_EQ(std::string::npos, p.out().find(text)) << text;
    }
  }
}

// Started without standard input, output and error, the program must not hand
// those numbers to its own files: the log would receive the echo too.
TEST(SetupTest, StandardDescriptorsAreOpenedFirst) {
  temp_dir dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    ::execl(BRAMLO_BINARY, BRAMLO_BINARY, "-D", dir.path().c_str(), "-F", (dir / "missing").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_EQ(1, WEXITSTATUS(status));
  std::string log = read_file(dir / "bramlo.log");
  EXPECT_EQ(0u, log.find("Logfile opened\n"));
  EXPECT_EQ(std::string::npos, log.find("Logfile opened\n", 1)) << log;
  EXPECT_TRUE(ends_with(log, kExiting)) << log;
}

// -B: the parent's notice and status; the daemon's pid file, its standard
// streams on /dev/null, one log handle; SIGTERM while it waits on a FIFO.
TEST(SetupTest, BackgroundModeWithPidFile) {
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  temp_dir dir;
  ASSERT_EQ(0, ::mkfifo((dir / "list.fifo").c_str(), 0600));
  write_file(dir / "bramlo.conf",
             kNs + "<Execution><Background>1</Background></Execution></Configuration>");
  child p(BRAMLO_BINARY, {"-D", dir.path(), "-F", dir / "list.fifo", "-v", "-P", "hidden"},
          dir.path());
  ASSERT_EQ(1, p.wait());
  const std::string prefix = "Into the land of the dreaded daemons we go... (pid: ";
  ASSERT_EQ(0u, p.out().find(prefix)) << p.out();
  ASSERT_TRUE(ends_with(p.out(), ")\n"));
  pid_t daemon = std::atoi(p.out().c_str() + prefix.size());
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(prefix + std::to_string(daemon) + ")\n", p.out());  // nothing else, no "Exiting"

  ASSERT_TRUE(eventually([&] { return read_file(dir / "bramlo.pid") == std::to_string(daemon); }));
  const std::string fds = "/proc/" + std::to_string(daemon) + "/fd/";
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ("/dev/null", link_target(fds + std::to_string(fd)));
  // The daemon now waits for the FIFO playlist to open.
  ASSERT_TRUE(eventually([&] {
    return read_file(dir / "bramlo.log").find("Startup") == std::string::npos &&
           read_file(dir / "bramlo.log").find("Logfile opened") != std::string::npos;
  }));
  int log_handles = 0;
  for (int fd = 3; fd < 64; ++fd) {
    if (link_target(fds + std::to_string(fd)) == dir / "bramlo.log") ++log_handles;
  }
  EXPECT_EQ(1, log_handles);
  std::string cmdline = read_file("/proc/" + std::to_string(daemon) + "/cmdline");
  EXPECT_EQ(std::string::npos, cmdline.find("hidden"));
  EXPECT_NE(std::string::npos, cmdline.find(std::string("-P\0xxxxxx\0", 10)));

  const int64_t start = timing_monotonic_ms();
  ASSERT_EQ(0, ::kill(daemon, SIGTERM));
  EXPECT_EQ(1, wait_reparented(daemon, 5s));
  EXPECT_LT(timing_monotonic_ms() - start, 1000);
  std::string log = read_file(dir / "bramlo.log");
  EXPECT_EQ(0u, log.find("Logfile opened\n")) << log;
  EXPECT_TRUE(ends_with(log, kExiting)) << log;
  EXPECT_EQ(std::string::npos, log.find("hidden"));
}

// The settings each handle is given, read back from the handles.
TEST(SetupInProcessTest, HandlesGetTheStreamSettings) {
  bramlo_config_t config = {};
  bramlo_setup_set_defaults(&config);
  const int protocols[] = {BRAMLO_PROTOCOL_ICY, BRAMLO_PROTOCOL_XAUDIOCAST, BRAMLO_PROTOCOL_HTTP,
                           7};
  const unsigned expected[] = {SKREL_PROTOCOL_ICY, SKREL_PROTOCOL_XAUDIOCAST, SKREL_PROTOCOL_HTTP,
                               SKREL_PROTOCOL_XAUDIOCAST};
  bramlo_stream_t* last = config.streams;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) last = last->next = bramlo_setup_new_stream();
    last->protocol = protocols[i];
    last->port = 70000 + static_cast<int>(i);  // handed over as 16 bits
    last->bitrate = 32 * static_cast<int>(i + 1);
    last->is_public = static_cast<int>(i % 2);
    last->handle = skrel_new();
    ASSERT_NE(nullptr, last->handle);
  }
  bramlo_setup_set_string(&config.streams->dumpfile, "dump");
  bramlo_setup_configure_streams(&config);
  const std::string agent =
      std::string("bramlo/0.4 libskrel/") + skrel_version(nullptr, nullptr, nullptr);
  size_t i = 0;
  for (const bramlo_stream_t* s = config.streams; s != nullptr; s = s->next, ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], skrel_get_protocol(s->handle));
    EXPECT_EQ(static_cast<unsigned short>(70000 + i), skrel_get_port(s->handle));
    EXPECT_STREQ(std::to_string(32 * (i + 1)).c_str(), skrel_get_audio_info(s->handle, "bitrate"));
    EXPECT_EQ(i % 2, skrel_get_public(s->handle));
    EXPECT_EQ(SKREL_FORMAT_MP3, skrel_get_format(s->handle));
    EXPECT_STREQ("127.0.0.1", skrel_get_host(s->handle));
    EXPECT_STREQ("/bramlo", skrel_get_mount(s->handle));
    EXPECT_STREQ("Default stream name", skrel_get_name(s->handle));
    EXPECT_STREQ(agent.c_str(), skrel_get_agent(s->handle));
    if (i == 0) {
      EXPECT_STREQ("dump", skrel_get_dumpfile(s->handle));
    } else {
      EXPECT_EQ(nullptr, skrel_get_dumpfile(s->handle));
    }
  }
  bramlo_setup_free_config(&config);  // releases the handles too
}

TEST(SetupInProcessTest, PidFile) {
  temp_dir dir;
  bramlo_setup_set_string(&bramlo_config.base_directory, dir.path().c_str());
  bramlo_setup_write_pidfile(4242);
  EXPECT_EQ("4242", read_file(dir / "bramlo.pid"));
  bramlo_setup_write_pidfile(17);
  EXPECT_EQ("17", read_file(dir / "bramlo.pid"));  // truncated, no newline

  std::string long_base = "/" + std::string(1013, 'd');
  bramlo_setup_set_string(&bramlo_config.base_directory, long_base.c_str());
  bramlo_log_error("unchanged");
  bramlo_setup_write_pidfile(1);
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  bramlo_util_free(bramlo_config.base_directory);
  bramlo_config.base_directory = nullptr;
  bramlo_log_error("unchanged");
  bramlo_setup_write_pidfile(1);
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  EXPECT_EQ("17", read_file(dir / "bramlo.pid"));
}

// Children that end close together may bring a single SIGCHLD: the handler
// reaps every child that has ended, and returns at once while others run.
TEST(SetupInProcessTest, ChildSignalReapsEveryEndedChild) {
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe(pipe_fds));
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    char byte;
    ::close(pipe_fds[1]);
    ::_exit(::read(pipe_fds[0], &byte, 1) == 0 ? 0 : 1);  // until the pipe closes
  }
  ::close(pipe_fds[0]);
  std::vector<pid_t> ended;
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    ended.push_back(pid);
  }
  for (pid_t pid : ended) {  // ended, and left unreaped
    siginfo_t info = {};
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
  }
  errno = EINTR;
  bramlo_signals_child(SIGCHLD);
  EXPECT_EQ(EINTR, errno);  // the interrupted code sees its own errno
  for (pid_t pid : ended) {
    EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << "child " << pid << " was not reaped";
  }
  ::close(pipe_fds[1]);
  int status = -1;
  EXPECT_EQ(running, ::waitpid(running, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
