// The real bramlo binary against the loopback stand-in server.  Every test has
// its own server on a free port and its own base directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lame/lame.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream/mp3.h"
#include "support/timing.h"
#include "tests/fixtures/mp3_fixture.h"
#include "tests/fixtures/vorbis_fixture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/refused_port.h"
#include "tests/support/wait.h"
#include "tools/standin/standin.h"

namespace {

using bramlo_testing::ends_with;
using bramlo_testing::exists;
using bramlo_testing::read_file;
using bramlo_testing::seconds_since;
using std::chrono::milliseconds;
using std::chrono::seconds;
using bytes_t = std::vector<unsigned char>;

// The audio frames of an MP3 file: what lies between its ID3v2 tag and its
// ID3v1 tag.
bytes_t audio_frames(const bytes_t& file) {
  size_t begin = 0;
  size_t end = file.size();
  if (file.size() >= 10 && file[0] == 'I' && file[1] == 'D' && file[2] == '3') {
    begin = 10 + ((file[6] & 0x7f) << 21 | (file[7] & 0x7f) << 14 | (file[8] & 0x7f) << 7 |
                  (file[9] & 0x7f));
  }
  if (end - begin >= 128 && file[end - 128] == 'T' && file[end - 127] == 'A' &&
      file[end - 126] == 'G') {
    end -= 128;
  }
  return bytes_t(file.begin() + static_cast<long>(begin), file.begin() + static_cast<long>(end));
}

// The headers of data read as back-to-back frames; empty unless every byte
// belongs to a whole frame.
std::vector<bramlo_mp3_header> frame_headers(const std::string& data) {
  const bytes_t bytes(data.begin(), data.end());
  std::vector<bramlo_mp3_header> headers;
  size_t at = 0;
  for (size_t length : bramlo_fixture_frame_lengths(bytes)) {
    bramlo_mp3_header h;
    bramlo_mp3_parse_frame(bytes.data() + at, &h);
    headers.push_back(h);
    at += length;
  }
  if (at != bytes.size()) headers.clear();
  return headers;
}

// A constant-bitrate track of secs seconds without tags.
bytes_t tone(double secs) {
  bramlo_fixture_mp3_options o;
  o.seconds = secs;
  return bramlo_fixture_mp3(o);
}

// The same with an ID3v2 tag in front and an ID3v1 tag behind.
bytes_t tagged(double secs, const char* artist, const char* title) {
  bramlo_fixture_mp3_options o;
  o.seconds = secs;
  o.artist = artist;
  o.title = title;
  o.id3v1 = true;
  return bramlo_fixture_mp3(o);
}

std::string as_string(const bytes_t& b) { return std::string(b.begin(), b.end()); }

// Compares byte strings without printing them.
::testing::AssertionResult same_bytes(const bytes_t& expected, const std::string& actual) {
  const std::string e = as_string(expected);
  if (e == actual) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < e.size() && at < actual.size() && e[at] == actual[at]) at++;
  return ::testing::AssertionFailure() << "expected " << e.size() << " bytes, got " << actual.size()
                                       << ", first difference at " << at;
}

// The formats of a stream's frames, as "kbit/s Hz channels" texts.
std::set<std::string> formats(const std::vector<bramlo_mp3_header>& headers) {
  std::set<std::string> result;
  for (const auto& h : headers) {
    result.insert(std::to_string(h.bitrate) + " kbit/s " + std::to_string(h.samplerate) + " Hz " +
                  std::to_string(h.channels) + " ch, layer " + std::to_string(h.layer));
  }
  return result;
}

// A query parameter of a request head, decoded.
std::string query_param(const std::string& head, const std::string& name) {
  const std::string line = head.substr(0, head.find('\r'));
  size_t at = line.find("?");
  while (at != std::string::npos && line.compare(at + 1, name.size() + 1, name + "=") != 0) {
    at = line.find('&', at + 1);
  }
  if (at == std::string::npos) return "";
  std::string value;
  for (size_t i = at + name.size() + 2; i < line.size() && line[i] != '&' && line[i] != ' '; i++) {
    if (line[i] == '%' && i + 2 < line.size()) {
      value += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      value += line[i] == '+' ? ' ' : line[i];
    }
  }
  return value;
}

// The lines of a log that are not debug lines.
std::vector<std::string> plain_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("DEBUG: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// A stop asked for by SIGTERM: the program said goodbye last and reported no
// failure on the way.
void expect_quiet_stop(const std::string& log, int exit_code) {
  const auto lines = plain_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Bramlo Exiting...", lines.back()) << log;
  for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find("rror")) << line;
  EXPECT_EQ(1, exit_code);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { fresh_server(); }
  void TearDown() override {
    bramlo_.stop();
    EXPECT_EQ("", bramlo_.sanitizer_report());
  }

  // A new server on a new port in place of the one there was, for a row of a
  // table that compares only what it sent itself.
  void fresh_server() {
    server_.reset(standin_start(nullptr));
    ASSERT_TRUE(server_);
    port_ = standin_port(server_.get());
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  std::string mp3(const std::string& name, const bramlo_fixture_mp3_options& o) {
    return dir_.write(name, bramlo_fixture_mp3(o));
  }
  std::string mp3(const std::string& name, double secs) { return dir_.write(name, tone(secs)); }

  // Entries of the playlist; a blank line behind them ends the program after
  // the last one.
  void playlist(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    text += "\n";
    dir_.write("playlist.txt", bytes_t(text.begin(), text.end()));
  }

  // The options of one mount point on a server, with options of its own.
  static std::vector<std::string> mount(const std::string& name, int port,
                                        std::initializer_list<const char*> own = {}) {
    std::vector<std::string> m = {"-m", name,    "-h", "127.0.0.1", "-p", std::to_string(port),
                                  "-P", "secret"};
    m.insert(m.end(), own.begin(), own.end());
    return m;
  }
  std::vector<std::string> mount(const std::string& name,
                                 std::initializer_list<const char*> own = {}) const {
    return mount(name, port_, own);
  }
  static std::vector<std::string> both(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  void start(std::vector<std::string> options, int stdin_fd = -1) {
    std::vector<std::string> args = {"-c", path("none.conf"),    "-D", dir_.path(),
                                     "-F", path("playlist.txt"), "-v"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(bramlo_.start(BRAMLO_BINARY, args, dir_.path(), stdin_fd));
  }

  // Waits for the program to end by itself; its exit code.
  int finish(seconds limit = seconds(15)) {
    EXPECT_TRUE(bramlo_.wait_exit(limit)) << log();
    return bramlo_.exit_code();
  }

  // The program's log file as it is now (flushed after every line).
  std::string log() const { return read_file(path("bramlo.log")); }
  // Re-reads the log until text appears in it (true) or the limit passes.
  bool wait_log(const std::string& text, milliseconds limit) const {
    return bramlo_testing::eventually([&] { return log().find(text) != std::string::npos; }, limit,
                                      milliseconds(20));
  }
  // Occurrences of text in the log.
  int count(const std::string& text) const {
    return static_cast<int>(bramlo_testing::count_of(log(), text));
  }

  std::vector<standin_conn_t> sources() { return standin_find(server_.get(), "SOURCE "); }
  std::vector<standin_conn_t> updates() { return standin_find(server_.get(), "GET "); }
  std::string received(const std::string& mount_point) {
    std::string all;
    for (const auto& c : sources()) {
      if (c.head.rfind("SOURCE " + mount_point + " ", 0) == 0) all += c.data;
    }
    return all;
  }
  std::vector<std::string> songs() {
    std::vector<std::string> result;
    for (const auto& c : updates()) result.push_back(query_param(c.head, "song"));
    return result;
  }
  bool wait_source_bytes(size_t bytes, milliseconds limit) {
    const int ms = static_cast<int>(limit.count());
    if (!standin_wait_heads(server_.get(), "SOURCE ", 1, ms)) return false;
    return standin_wait_data(server_.get(), sources()[0].index, bytes, ms);
  }

  bramlo_testing::temp_dir dir_;
  standin_ptr server_;
  int port_ = 0;
  bramlo_testing::child bramlo_;
};

TEST_F(EndToEnd, PassThroughSendsTheLayer3FramesAtRealTimePace) {
  const bytes_t file = tagged(1.5, "Some Artist", "Some Title");
  const bytes_t frames = audio_frames(file);
  ASSERT_LT(frames.size(), file.size());
  playlist({dir_.write("tagged.mp3", file)});
  start(mount("/live"));

  ASSERT_TRUE(wait_source_bytes(1, seconds(10)));
  const int64_t first = timing_monotonic_ms();
  const int index = sources()[0].index;
  ASSERT_TRUE(standin_wait_data(server_.get(), index, frames.size(), 10000));
  const double elapsed = seconds_since(first);
  EXPECT_EQ(1, finish()) << log();

  EXPECT_TRUE(same_bytes(frames, standin_connection(server_.get(), index).data));
  // Everything after the first chunk (4096 bytes, 0.26 s) is paced.
  EXPECT_GT(elapsed, 1.0);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_NE(std::string::npos, log().find("Playlist file name is empty, shutting down."));
}

TEST_F(EndToEnd, SecondMountReencodesToOtherBitrateRateAndChannels) {
  const bytes_t file = bramlo_fixture_mp3({});
  playlist({dir_.write("one.mp3", file)});
  start(both(mount("/raw"), mount("/low", {"-R", "-b", "32", "-H", "22050", "-N", "1"})));
  EXPECT_EQ(1, finish()) << log();

  EXPECT_TRUE(same_bytes(audio_frames(file), received("/raw")));
  const auto headers = frame_headers(received("/low"));
  // One second at 576 samples a frame.
  EXPECT_GE(headers.size(), 38u) << log();
  EXPECT_EQ(std::set<std::string>{"32 kbit/s 22050 Hz 1 ch, layer 3"}, formats(headers));
}

TEST_F(EndToEnd, VariableBitrateMp3IsReencoded) {
  bramlo_fixture_mp3_options o;
  o.vbr = true;
  o.vbr_tag = true;
  playlist({mp3("vbr.mp3", o)});
  start(mount("/cbr", {"-R", "-b", "128"}));
  EXPECT_EQ(1, finish()) << log();
  const auto headers = frame_headers(received("/cbr"));
  // One second of audio at 1152 samples a frame, give or take the encoder's
  // delay and padding.
  EXPECT_GE(headers.size(), 38u) << log();
  EXPECT_EQ(std::set<std::string>{"128 kbit/s 44100 Hz 2 ch, layer 3"}, formats(headers));
}

TEST_F(EndToEnd, OggVorbisIsReencoded) {
  vorbis_fixture_link_t link;
  link.seconds = 1.0;
  link.comments = {"ARTIST=Ogg Artist", "TITLE=Ogg Title"};
  playlist({dir_.write("track.ogg", vorbis_fixture_encode({link}))});
  start(mount("/ogg", {"-R", "-b", "96", "-H", "44100"}));
  EXPECT_EQ(1, finish()) << log();
  const auto headers = frame_headers(received("/ogg"));
  EXPECT_GE(headers.size(), 38u) << log();
  EXPECT_EQ(std::set<std::string>{"96 kbit/s 44100 Hz 2 ch, layer 3"}, formats(headers));
  const auto s = songs();
  EXPECT_NE(s.end(), std::find(s.begin(), s.end(), "Ogg Artist - Ogg Title")) << log();
}

TEST_F(EndToEnd, OggVorbisRefusedWithoutReencoding) {
  const std::string ogg = dir_.write("track.ogg", vorbis_fixture_simple(44100, 2));
  const bytes_t file = bramlo_fixture_mp3({});
  playlist({ogg, dir_.write("next.mp3", file)});
  start(both(mount("/raw"), mount("/coded", {"-R"})));
  EXPECT_EQ(1, finish()) << log();
  EXPECT_EQ(1, count("Cannot play " + ogg + " without reencoding"));
  EXPECT_EQ(0, count("Playing " + ogg));
  // Nothing of the Ogg file reached either mount; the next entry played (the
  // re-encoding mount matches it, so it takes the same bytes).
  EXPECT_TRUE(same_bytes(audio_frames(file), received("/raw")));
  EXPECT_TRUE(same_bytes(audio_frames(file), received("/coded")));
}

TEST_F(EndToEnd, ElevenFailedEntriesInARowEndTheProgram) {
  std::vector<std::string> entries;
  for (int i = 0; i < 5; i++) entries.push_back(path("missing-a" + std::to_string(i) + ".mp3"));
  entries.push_back(dir_.write("good.mp3", tone(0.3)));
  for (int i = 0; i < 12; i++) entries.push_back(path("missing-b" + std::to_string(i) + ".mp3"));
  playlist(entries);
  start(mount("/live"));
  EXPECT_EQ(1, finish()) << log();
  EXPECT_EQ(1, count("Exiting after 10 consecutive errors."));
  EXPECT_EQ(1, count("Playing " + entries[5]));
  // The good track reset the count, so the eleven entries after it all
  // failed; the twelfth was taken from the playlist, then the program ended.
  EXPECT_EQ(16, count("Error opening "));
  EXPECT_EQ(1,
            count("Error opening " + entries[16] + ": Error opening: No such file or directory"));
  EXPECT_EQ(0, count("Error opening " + entries[17]));
}

TEST_F(EndToEnd, StandardInputAsMinus) {
  const bytes_t file = bramlo_fixture_mp3({});
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The whole file fits the pipe's buffer: write it and close the write end.
  ASSERT_EQ(static_cast<ssize_t>(file.size()), write(fds[1], file.data(), file.size()));
  close(fds[1]);
  playlist({"-"});
  start(mount("/stdin"), fds[0]);
  close(fds[0]);
  EXPECT_EQ(1, finish()) << log();
  EXPECT_NE(std::string::npos, log().find("Reading audio from stdin"));
  EXPECT_TRUE(same_bytes(audio_frames(file), received("/stdin")));
}

TEST_F(EndToEnd, FirstMountUnreachableThenTheSecondTakesEveryChunk) {
  const bytes_t file = tone(0.5);
  ASSERT_GT(file.size(), 4096u);  // two chunks
  playlist({dir_.write("short.mp3", file)});
  const refused_port gone;
  ASSERT_NE(0, gone.port);
  const int refused = gone.port;
  const int64_t started = timing_monotonic_ms();
  start(both(mount("/gone", refused), mount("/here")));
  EXPECT_EQ(1, finish()) << log();
  const double elapsed = seconds_since(started);
  EXPECT_LE(1, count("Error during send: Mount failed on http://127.0.0.1:" +
                     std::to_string(refused) + "/gone, error: "));
  EXPECT_EQ(1, count("Mounted on http://127.0.0.1:" + std::to_string(port_) + "/here"));
  EXPECT_EQ(0, count("Too many stream errors"));
  // Each chunk was offered once, after a pause for the first mount's failure.
  EXPECT_TRUE(same_bytes(audio_frames(file), received("/here")));
  EXPECT_GT(elapsed, 1.9);
}

TEST_F(EndToEnd, SecondMountUnreachableCostsTheFirstNoPause) {
  const bytes_t file = tone(1.0);
  ASSERT_GT(file.size(), 3 * 4096u);  // four chunks: four pauses would take 4 s
  playlist({dir_.write("one.mp3", file)});
  const refused_port gone;
  ASSERT_NE(0, gone.port);
  const int64_t started = timing_monotonic_ms();
  start(both(mount("/here"), mount("/gone", gone.port)));
  EXPECT_EQ(1, finish()) << log();
  const double elapsed = seconds_since(started);
  EXPECT_LE(1, count("Error during send: Mount failed on http://127.0.0.1:" +
                     std::to_string(gone.port) + "/gone, error: "));
  EXPECT_TRUE(same_bytes(audio_frames(file), received("/here")));
  EXPECT_LT(elapsed, 3.0) << log();
}

TEST_F(EndToEnd, ServerStopsMidTrackAndComesBack) {
  const bytes_t file = tone(2.5);
  playlist({dir_.write("long.mp3", file)});
  start(mount("/live"));
  ASSERT_TRUE(wait_source_bytes(8192, seconds(10))) << log();
  // The server goes away: connections dropped, logins refused for a while.
  standin_set_close_on_accept(server_.get(), true);
  standin_close_connections(server_.get());
  ASSERT_TRUE(wait_log("Error during send: ", seconds(5))) << log();
  standin_set_close_on_accept(server_.get(), false);
  EXPECT_EQ(1, finish()) << log();

  EXPECT_EQ(2, count("Mounted on http://127.0.0.1:" + std::to_string(port_) + "/live"));
  const auto conns = sources();
  ASSERT_GE(conns.size(), 2u);
  const standin_conn_t& last = conns.back();
  EXPECT_GT(last.data.size(), 0u);
  // The new connection goes on with whole frames.
  EXPECT_FALSE(frame_headers(last.data).empty());
  // A delayed metadata update follows the reconnect.
  int after = 0;
  for (const auto& c : updates()) after += c.index > last.index;
  EXPECT_GE(after, 1);
}

// The binary keeps libskrel's real bound: the login fails 10 s after the
// connect, not sooner.
TEST_F(EndToEnd, ServerThatNeverAnswersFailsTheLogin) {
  standin_set_reply(server_.get(), standin_reply_silent());
  playlist({mp3("a.mp3", 1.0)});
  const int64_t started = timing_monotonic_ms();
  start(mount("/live"));
  ASSERT_TRUE(wait_log("Error during send: Mount failed on http://127.0.0.1:" +
                           std::to_string(port_) + "/live, error: ",
                       seconds(20)))
      << log();
  EXPECT_GT(seconds_since(started), 9.9);
  // The program is still in charge: the failure is followed by a pause, which
  // a SIGTERM cuts short.
  bramlo_.signal(SIGTERM);
  EXPECT_TRUE(bramlo_.wait_exit(seconds(2)));
  EXPECT_EQ(1, bramlo_.exit_code());
}

TEST_F(EndToEnd, TooManyStreamErrorsGivesUp) {
  const refused_port gone;
  ASSERT_NE(0, gone.port);
  playlist({mp3("a.mp3", 1.0)});
  const int64_t started = timing_monotonic_ms();
  start(mount("/live", gone.port));
  EXPECT_EQ(1, finish(seconds(30))) << log();
  const double elapsed = seconds_since(started);
  EXPECT_EQ(1, count("Too many stream errors, giving up"));
  // Eleven failed attempts, at most one a second, each but the last followed
  // by a pause; the eleventh ends the program.  (A pause that ends within the
  // second of the failed attempt brings a refused try, which logs the same
  // text again but counts nothing.)
  EXPECT_LE(10, count("Error during send: Mount failed"));
  EXPECT_GT(elapsed, 9.9);
}

TEST_F(EndToEnd, SignalsDuringThePauseDoNotShortenIt) {
  const refused_port gone;
  ASSERT_NE(0, gone.port);
  playlist({mp3("a.mp3", 1.0)});
  start(mount("/live", gone.port));
  ASSERT_TRUE(wait_log("Error during send: Mount failed", seconds(5))) << log();
  // A SIGHUP every 0.2 s for 3 s: each cuts a pause short, and a pause that did
  // not go on would bring a refused attempt (and its error line) per signal.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    bramlo_.signal(SIGHUP);
  }
  bramlo_.signal(SIGTERM);
  EXPECT_EQ(1, finish()) << log();
  EXPECT_LE(3, count("Error during send: Mount failed")) << log();
  EXPECT_GE(7, count("Error during send: Mount failed")) << log();
}

TEST_F(EndToEnd, Sigusr1EndsTheTrackAfterTheChunkInHand) {
  const bytes_t second = bramlo_fixture_mp3({});
  const std::string first = mp3("first.mp3", 4.0);
  const std::string next = dir_.write("second.mp3", second);
  playlist({first, next});
  start(mount("/live"));
  ASSERT_TRUE(wait_source_bytes(8192, seconds(10))) << log();
  bramlo_.signal(SIGUSR1);
  ASSERT_TRUE(wait_log("Playing " + next, seconds(2))) << log();
  EXPECT_EQ(1, finish()) << log();
  const std::string caught = "DEBUG: Caught SIGUSR1, skipping to next track...\n";
  EXPECT_EQ(1, count(caught));
  EXPECT_LT(log().find(caught), log().find("DEBUG: Builtin playlist handler serving: " + next))
      << log();
  EXPECT_EQ(0, count("Encountered error"));
  // The second track followed what the first got to send.  The first track
  // ended inside a frame, which the stream's frame parser completes with the
  // next track's first bytes, so the comparison starts at its third frame.
  const std::string data = received("/live");
  const bytes_t frames = audio_frames(second);
  const auto lengths = bramlo_fixture_frame_lengths(frames);
  ASSERT_GT(lengths.size(), 2u);
  const bytes_t tail(frames.begin() + static_cast<long>(lengths[0] + lengths[1]), frames.end());
  ASSERT_GT(data.size(), tail.size());
  EXPECT_TRUE(same_bytes(tail, data.substr(data.size() - tail.size())));
  EXPECT_LT(data.size(), 40000u);  // far less than the first track's 64000 bytes
}

TEST_F(EndToEnd, SighupReopensTheLogAndStreamingGoesOn) {
  const bytes_t file = tone(2.0);
  playlist({dir_.write("a.mp3", file)});
  start(mount("/live"));
  ASSERT_TRUE(wait_source_bytes(4096, seconds(10))) << log();
  ASSERT_EQ(0, rename(path("bramlo.log").c_str(), path("bramlo.log.1").c_str()));
  bramlo_.signal(SIGHUP);
  EXPECT_TRUE(bramlo_testing::eventually([&] { return exists(path("bramlo.log")); }, seconds(2)));
  EXPECT_EQ(1, finish()) << log();
  // The signal's line went to the moved file; the new one has the lines
  // written after it.
  EXPECT_NE(std::string::npos,
            read_file(path("bramlo.log.1"))
                .find("DEBUG: Caught SIGHUP, cycling logfiles and reloading playlist...\n"));
  EXPECT_TRUE(ends_with(log(), "Bramlo Exiting...\n")) << log();
  EXPECT_EQ(std::string::npos, log().find("Logfile opened"));
  // One connection carried the whole track through the reopen.
  EXPECT_EQ(1u, sources().size());
  EXPECT_TRUE(same_bytes(audio_frames(file), received("/live")));
}

// SIGTERM ends the program within a second wherever it waits: in the pacing
// while it streams, in a login that goes unanswered, and in a login whose
// request stays in the socket of a server that reads nothing (a stalled write
// itself is tested in queue_test).  The cue file is gone afterwards.
TEST_F(EndToEnd, SigtermEndsWithinASecondAndRemovesTheCueFile) {
  enum waits_in { kStreaming, kUnanswered, kStalled };
  const struct {
    const char* name;
    waits_in wait;
  } cases[] = {
      {"while streaming", kStreaming},
      {"while the login goes unanswered", kUnanswered},
      {"while the server reads nothing", kStalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_server());
    unlink(path("bramlo.log").c_str());
    if (c.wait == kUnanswered) standin_set_reply(server_.get(), standin_reply_silent());
    if (c.wait == kStalled) standin_set_stalled(server_.get(), true);
    playlist({mp3("a.mp3", 4.0)});
    start(mount("/live"));
    if (c.wait == kStreaming) {
      ASSERT_TRUE(wait_source_bytes(8192, seconds(10))) << log();
      ASSERT_TRUE(exists(path("bramlo.cue")));
    } else if (c.wait == kUnanswered) {
      ASSERT_TRUE(standin_wait_heads(server_.get(), "SOURCE ", 1, 10000)) << log();
      std::this_thread::sleep_for(milliseconds(200));
    } else {
      ASSERT_TRUE(standin_wait_connections(server_.get(), 1, 10000)) << log();
      std::this_thread::sleep_for(milliseconds(300));
    }
    const int64_t sent = timing_monotonic_ms();
    bramlo_.signal(SIGTERM);
    ASSERT_TRUE(bramlo_.wait_exit(seconds(5))) << log();
    EXPECT_LT(timing_monotonic_ms() - sent, 1000);
    EXPECT_FALSE(exists(path("bramlo.cue")));
    EXPECT_EQ(1, count("DEBUG: Caught signal, shutting down...\n")) << log();
    EXPECT_TRUE(ends_with(log(), "Bramlo Exiting...\n")) << log();
    expect_quiet_stop(log(), bramlo_.exit_code());
  }
}

// Symbolic links planted at the log, pid and cue paths of a daemon: the files
// they point at are never written, and the log and pid links stay as they were.
TEST_F(EndToEnd, PlantedLinksAreLeftAlone) {
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  for (const std::string name : {"log", "pid", "cue"}) {
    dir_.write("victim." + name, std::string("untouched\n"));
    ASSERT_EQ(0, symlink(path("victim." + name).c_str(), path("bramlo." + name).c_str()));
  }
  // One entry and no blank line: the playlist serves it again and again.
  dir_.write("playlist.txt", mp3("a.mp3", 1.0) + "\n");
  start(both(mount("/live"), {"-B"}));
  EXPECT_EQ(1, finish());
  pid_t daemon = 0;
  ASSERT_EQ(1, sscanf(bramlo_.out().c_str(),
                      "Into the land of the dreaded daemons we go... (pid: %d)", &daemon))
      << bramlo_.out();
  // Chunks are sent, and with every one the cue file would be rewritten.
  ASSERT_TRUE(wait_source_bytes(16000, seconds(10)));
  ASSERT_EQ(0, kill(daemon, SIGTERM));
  EXPECT_EQ(1, bramlo_testing::wait_reparented(daemon, seconds(5)));
  for (const std::string name : {"log", "pid", "cue"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("untouched\n", read_file(path("victim." + name)));
  }
  EXPECT_TRUE(bramlo_testing::is_symlink(path("bramlo.log")));
  EXPECT_TRUE(bramlo_testing::is_symlink(path("bramlo.pid")));
}

// ---- a playlist fed through a FIFO ----

// The entries come one at a time, each in a later second (so that the FIFO's
// modification time grows), from one writer that keeps the FIFO open or from
// a writer per line (which closes it behind its line, as `echo PATH > fifo`
// does): every entry is played, and SIGTERM while the playlist waits for the
// next line, in the read or in the open that waits for the next writer, ends
// the program within a second, with no failure reported.
TEST_F(EndToEnd, FifoPlaylistPlaysEveryLineAsItComes) {
  const bytes_t tracks[] = {tone(0.4), tone(0.5), tone(0.3)};
  std::string names[3];
  for (size_t i = 0; i < 3; i++) names[i] = dir_.write("e" + std::to_string(i) + ".mp3", tracks[i]);
  const bytes_t all = bramlo_fixture_cat({tracks[0], tracks[1], tracks[2]});
  const std::string fifo = path("playlist.txt");
  for (const bool writer_per_line : {false, true}) {
    SCOPED_TRACE(writer_per_line ? "a writer per line" : "one writer");
    ASSERT_NO_FATAL_FAILURE(fresh_server());
    unlink(path("bramlo.log").c_str());
    unlink(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Read and write, so that the open never waits for the program's.
    int writer = writer_per_line ? -1 : open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(writer_per_line || writer >= 0);
    start(mount("/live"));
    for (size_t i = 0; i < 3; i++) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(1100));
      const std::string line = names[i] + "\n";
      if (writer_per_line) {
        ASSERT_LE(0, writer = bramlo_testing::open_fifo_writer(fifo)) << log();
      }
      ASSERT_EQ(static_cast<ssize_t>(line.size()), write(writer, line.data(), line.size()));
      if (writer_per_line) close(writer);
    }
    EXPECT_TRUE(wait_source_bytes(all.size(), seconds(10))) << log();
    std::this_thread::sleep_for(milliseconds(300));  // waiting for the next line
    const int64_t sent = timing_monotonic_ms();
    bramlo_.signal(SIGTERM);
    ASSERT_TRUE(bramlo_.wait_exit(seconds(5))) << log();
    EXPECT_LT(timing_monotonic_ms() - sent, 1000);
    if (!writer_per_line) close(writer);
    expect_quiet_stop(log(), bramlo_.exit_code());
    EXPECT_TRUE(same_bytes(all, received("/live")));
    if (writer_per_line) {
      EXPECT_LE(1, count("DEBUG: Reopening playlist file\n")) << log();
    } else {
      EXPECT_EQ(0, count("Reopening playlist file")) << log();
    }
    EXPECT_EQ(1, count("DEBUG: Caught signal, shutting down...\n")) << log();
    EXPECT_EQ(0, count("Playlist file name is empty")) << log();
  }
}

// A signal while the FIFO playlist waits for its next line (the read, with a
// writer that holds the FIFO open; the open that waits for the next writer;
// the read of a line whose writer wrote only its first piece) has its work
// done at once, and the wait goes on: SIGHUP reopens the log before the line
// comes, so that a rotated log keeps none of the next entry's lines; a skip is
// used up while no track plays, so the next entry plays whole; a line read
// across the signal is whole.
TEST_F(EndToEnd, ASignalWhileThePlaylistWaitsForItsNextLine) {
  const bytes_t first = tone(0.3);
  const bytes_t second = tone(0.4);
  const std::string first_path = dir_.write("first.mp3", first);
  const std::string second_path = dir_.write("second.mp3", second);
  const std::string fifo = path("playlist.txt");
  enum waits_in { kRead, kReopen, kHalfLine };
  const struct {
    const char* name;
    waits_in wait;
    int signal_number;
  } cases[] = {
      {"SIGHUP while the read waits", kRead, SIGHUP},
      {"SIGUSR1 while the read waits", kRead, SIGUSR1},
      {"SIGHUP while the open waits for the next writer", kReopen, SIGHUP},
      {"SIGUSR1 while the open waits for the next writer", kReopen, SIGUSR1},
      {"SIGHUP inside a line", kHalfLine, SIGHUP},
      {"SIGUSR1 inside a line", kHalfLine, SIGUSR1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_server());
    unlink(path("bramlo.log").c_str());
    unlink(path("bramlo.log.1").c_str());
    unlink(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    start(mount("/live"));
    int writer = bramlo_testing::open_fifo_writer(fifo);
    ASSERT_LE(0, writer) << log();
    const std::string line = first_path + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), write(writer, line.data(), line.size()));
    if (c.wait == kReopen) close(writer);
    ASSERT_TRUE(wait_source_bytes(first.size(), seconds(10))) << log();
    const std::string next = second_path + "\n";
    const size_t piece = c.wait == kHalfLine ? next.size() / 2 : 0;
    if (piece > 0) {
      ASSERT_EQ(static_cast<ssize_t>(piece), write(writer, next.data(), piece));
    }
    if (c.wait == kReopen) {
      ASSERT_TRUE(wait_log("DEBUG: Reopening playlist file\n", seconds(5))) << log();
    }
    std::this_thread::sleep_for(milliseconds(300));  // the program waits
    if (c.signal_number == SIGHUP) {
      ASSERT_EQ(0, rename(path("bramlo.log").c_str(), path("bramlo.log.1").c_str()));
    }
    bramlo_.signal(c.signal_number);
    // Carried out before the line comes.
    if (c.signal_number == SIGHUP) {
      ASSERT_TRUE(
          bramlo_testing::eventually([&] { return exists(path("bramlo.log")); }, seconds(2)))
          << read_file(path("bramlo.log.1"));
    } else {
      ASSERT_TRUE(wait_log("DEBUG: Caught SIGUSR1", seconds(2))) << log();
    }
    if (c.wait == kReopen) {
      ASSERT_LE(0, writer = bramlo_testing::open_fifo_writer(fifo)) << log();
    }
    ASSERT_EQ(static_cast<ssize_t>(next.size() - piece),
              write(writer, next.data() + piece, next.size() - piece));
    ASSERT_TRUE(wait_source_bytes(first.size() + second.size(), seconds(10))) << log();
    std::this_thread::sleep_for(milliseconds(300));  // the second track's end
    bramlo_.signal(SIGTERM);
    ASSERT_TRUE(bramlo_.wait_exit(seconds(5))) << log();
    close(writer);
    expect_quiet_stop(log(), bramlo_.exit_code());
    EXPECT_TRUE(same_bytes(bramlo_fixture_cat({first, second}), received("/live")));
    EXPECT_EQ(1, count("Playing " + second_path + "\n")) << log();
    if (c.signal_number == SIGHUP) {
      const std::string rotated = read_file(path("bramlo.log.1"));
      EXPECT_TRUE(ends_with(rotated,
                            "DEBUG: Caught SIGHUP, cycling logfiles and reloading "
                            "playlist...\n"))
          << rotated;
    } else {
      EXPECT_EQ(1, count("DEBUG: Caught SIGUSR1, skipping to next track...\n")) << log();
    }
  }
}

TEST_F(EndToEnd, CueFileHasEightLines) {
  const bytes_t file = tagged(3.0, "Cue Artist", "Cue Title");
  const std::string track = dir_.write("cue.mp3", file);
  playlist({track});
  start(mount("/live"));
  ASSERT_TRUE(wait_source_bytes(12288, seconds(10))) << log();
  // The file is written over in place after every chunk and then cut to the
  // new text's length: a read may catch it while the new text is being
  // written, or with the end of a longer earlier text still behind it.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 100 && lines.size() != 8; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(10));
    std::istringstream cue(read_file(path("bramlo.cue")));
    lines.clear();
    for (std::string line; std::getline(cue, line);) lines.push_back(line);
  }
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ(track, lines[0]);
  EXPECT_EQ(std::to_string(file.size() - 128), lines[1]);  // without the ID3v1 tag
  EXPECT_EQ("128", lines[2]);
  EXPECT_EQ("0:0:0:3", lines[3]);
  const double percent = std::stod(lines[4]);
  EXPECT_GT(percent, 0.0);
  EXPECT_LT(percent, 100.0);
  EXPECT_EQ("1", lines[5]);
  EXPECT_EQ("Cue Artist", lines[6]);
  EXPECT_EQ("Cue Title", lines[7]);
}

TEST_F(EndToEnd, MetadataUpdatesAtEveryTrackStartAndAfterConnecting) {
  // The first track outlasts the delayed update by more than a second, so that
  // the update finds it still playing on a loaded machine.
  const std::string first = dir_.write("first.mp3", tagged(2.0, "First Artist", "First Title"));
  const std::string second = mp3("Second Song.mp3", 1.0);
  playlist({first, second});
  start(mount("/live"));
  EXPECT_EQ(1, finish()) << log();
  const auto s = songs();
  // Half a second after the one connection and at the second track's start.
  // The first track's start finds the mount not yet connected, unless its
  // update collects its targets only after the login.
  ASSERT_LE(2u, s.size()) << log();
  ASSERT_GE(3u, s.size()) << log();
  EXPECT_EQ(static_cast<long>(s.size()) - 1,
            std::count(s.begin(), s.end(), "First Artist - First Title"))
      << log();
  EXPECT_EQ("Second Song", s.back());
  ASSERT_FALSE(sources().empty());
  for (const auto& c : updates()) {
    EXPECT_EQ("/live", query_param(c.head, "mount"));
    EXPECT_GT(c.index, sources()[0].index);  // none before the login
  }
}

// A mount whose login is refused belongs to another source: its title is left
// alone, at the track's start and after the other mount's connection.
TEST_F(EndToEnd, RefusedSourceSendsNoMetadataToItsMount) {
  standin_set_reply_for(server_.get(), "SOURCE /taken ", standin_reply_http(403));
  playlist({dir_.write("a.mp3", tagged(1.5, "Our Artist", "Our Title"))});
  start(both(mount("/live"), mount("/taken")));
  EXPECT_EQ(1, finish()) << log();
  EXPECT_LE(1, count("Mount failed on http://127.0.0.1:" + std::to_string(port_) +
                     "/taken, error: Login failed"))
      << log();
  ASSERT_FALSE(updates().empty()) << log();
  for (const auto& c : updates()) {
    EXPECT_EQ("/live", query_param(c.head, "mount"));
    EXPECT_EQ("Our Artist - Our Title", query_param(c.head, "song"));
  }
}

// Mounts that connect one after the other at start-up share the delayed
// update: each gets about one request, not one per connection, and every one
// ends with the track's title.
TEST_F(EndToEnd, ManyMountsConnectingAtStartUpShareTheDelayedUpdate) {
  constexpr int kMounts = 20;
  playlist({dir_.write("a.mp3", tagged(2.0, "Many", "Mounts"))});
  std::vector<std::string> options;
  for (int i = 0; i < kMounts; i++) options = both(options, mount("/m" + std::to_string(i)));
  start(options);
  EXPECT_EQ(1, finish()) << log();
  EXPECT_EQ(kMounts, count("Mounted on "));
  EXPECT_EQ(0, count("Too many metadata updates running"));
  std::map<std::string, std::vector<std::string>> per_mount;
  for (const auto& c : updates()) {
    per_mount[query_param(c.head, "mount")].push_back(query_param(c.head, "song"));
  }
  EXPECT_EQ(static_cast<size_t>(kMounts), per_mount.size());
  for (const auto& m : per_mount) {
    SCOPED_TRACE(m.first);
    // The delayed update, perhaps a second one when the connections took more
    // than half a second, and the track start's when it came after the login.
    EXPECT_GE(3u, m.second.size());
    EXPECT_EQ("Many - Mounts", m.second.back());
  }
}

// Re-encoding: the PCM handed to the plug-ins and encoders, and the encoder's
// output buffer.

// The stream decoded to 16-bit PCM, one vector per channel (the decoder fills
// only left for a mono stream; right is then whatever the buffer held).
struct pcm_t {
  std::vector<short> left;
  std::vector<short> right;
};
pcm_t decode_mp3(const std::string& data) {
  pcm_t pcm;
  hip_t hip = hip_decode_init();
  std::vector<short> l(1152 * 64), r(1152 * 64);
  std::vector<unsigned char> in(data.begin(), data.end());
  for (size_t at = 0; at < in.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, in.size() - at);
    int got = hip_decode(hip, in.data() + at, n, l.data(), r.data());
    if (got > 0) {
      pcm.left.insert(pcm.left.end(), l.begin(), l.begin() + got);
      pcm.right.insert(pcm.right.end(), r.begin(), r.begin() + got);
    }
  }
  hip_decode_exit(hip);
  return pcm;
}

// The whole frames that the mount received, read once the stand-in has seen
// the program close each connection (so that nothing sent is still on its
// way).  With a plug-in the encoder is never flushed, and the stream ends
// inside a frame.
std::string received_frames(standin_t* server, const std::string& mount_point) {
  std::string all;
  for (const auto& c : standin_find(server, "SOURCE " + mount_point + " ")) {
    standin_wait_peer_closed(server, c.index, 5000);
    all += standin_connection(server, c.index).data;
  }
  size_t whole = 0;
  for (size_t length : bramlo_fixture_frame_lengths(bytes_t(all.begin(), all.end()))) {
    if (whole + length > all.size()) break;
    whole += length;
  }
  return all.substr(0, whole);
}

// Root mean square of the samples of each window of `window` samples.
std::vector<double> window_rms(const std::vector<short>& samples, size_t window) {
  std::vector<double> rms;
  for (size_t at = 0; at + window <= samples.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; i++) sum += static_cast<double>(samples[i]) * samples[i];
    rms.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return rms;
}

TEST_F(EndToEnd, CrossfadeAroundAMonoTrackFadesTheRightChannel) {
  // A: a tone on the right channel only; B: mono silence; C: stereo silence.
  // Variable bitrate, so that the tracks' lengths are unknown and every change
  // of track fades, however short the tracks are.
  auto track = [](int channels, double secs, int right_level) {
    bramlo_fixture_mp3_options o;
    o.channels = channels;
    o.seconds = secs;
    o.left_level = 0;
    o.right_level = right_level;
    o.vbr = true;
    o.vbr_tag = true;
    return bramlo_fixture_mp3(o);
  };
  // A fills the one-second ring; B outlasts its fade in and the ring's refill.
  playlist({dir_.write("a.mp3", track(2, 1.3, 6000)), dir_.write("b.mp3", track(1, 2.2, 0)),
            dir_.write("c.mp3", track(2, 1.1, 0))});
  start(mount("/fade", {"-R", "-b", "128", "-C", "1"}));
  EXPECT_EQ(1, finish()) << log();
  const std::string data = received_frames(server_.get(), "/fade");
  ASSERT_EQ(std::set<std::string>{"128 kbit/s 44100 Hz 2 ch, layer 3"},
            formats(frame_headers(data)))
      << log();

  const pcm_t pcm = decode_mp3(data);
  const std::vector<double> right = window_rms(pcm.right, 4410);  // 0.1 s each
  // The output: A after its first second, the fade A -> B, B after the ring's
  // refill, then the fade B -> C (what C plays after it stays in the ring).
  ASSERT_GE(right.size(), 20u) << log();
  const double tone = *std::max_element(right.begin(), right.end());
  EXPECT_GT(tone, 3000);  // 6000 / sqrt(2)
  size_t w = 0;
  while (w < right.size() && right[w] <= 0.85 * tone) w++;  // the encoders' delay
  while (w < right.size() && right[w] > 0.85 * tone) w++;   // A at full level
  // The fade A -> B takes A's tone down step by step over its second; a cut
  // goes from the full tone to nothing from one window to the next.
  int fading = 0;
  for (; w < right.size() && right[w] > 0.15 * tone && right[w] < right[w - 1]; w++) fading++;
  EXPECT_GE(fading, 5) << "the right channel is cut, not faded";
  // Once it has faded out, the right channel stays silent: through B and
  // through the fade from B into C, which mixes B's right channel (its left
  // one) with C's.
  while (w < right.size() && right[w] >= 0.05 * tone) w++;
  ASSERT_GE(right.size() - w, 10u) << "the stream ends before the fade into C";
  for (; w < right.size(); w++) {
    EXPECT_LT(right[w], 0.05 * tone) << "window " << w << " of " << right.size();
  }
}

TEST_F(EndToEnd, OutputBufferFollowsTheRateTheEncoderUses) {
  // The encoder cannot make 2000000000 Hz and encodes at 44100 Hz; the output
  // buffer is sized for that rate, so its first size suffices.
  playlist({mp3("a.mp3", 0.5)});
  start(mount("/odd", {"-R", "-H", "2000000000"}));
  EXPECT_EQ(1, finish()) << log();
  EXPECT_EQ(0, count("Grew output buffer")) << log();
  EXPECT_EQ(std::set<std::string>{"128 kbit/s 44100 Hz 2 ch, layer 3"},
            formats(frame_headers(received_frames(server_.get(), "/odd"))))
      << log();
}

// Channel counts that change within a file, and encoders with nothing to
// flush at the end of a track.

// Files joined byte for byte: one second of stereo (a tone on the right channel
// only) and one of mono silence, in both orders.  The stereo parts keep their
// right channel and the mono parts are silent on both; a mono stream hears
// the stereo parts as the mean of their two channels, also in the file that
// begins mono, whose encoder takes one channel.
TEST_F(EndToEnd, ChannelCountChangingWithinAFileKeepsEveryChannel) {
  const auto piece = [](int channels) {
    bramlo_fixture_mp3_options o;
    o.channels = channels;
    o.left_level = 0;
    o.right_level = channels == 2 ? 8000 : 0;
    return bramlo_fixture_mp3(o);
  };
  const bytes_t stereo = piece(2);
  const bytes_t mono = piece(1);
  playlist({dir_.write("st-mo.mp3", bramlo_fixture_cat({stereo, mono})),
            dir_.write("mo-st.mp3", bramlo_fixture_cat({mono, stereo}))});
  start(both(mount("/both", {"-R", "-b", "96"}), mount("/mono", {"-R", "-b", "96", "-N", "1"})));
  EXPECT_EQ(1, finish()) << log();

  const struct {
    const char* mount;
    double tone;  // RMS of the tone where it sounds
  } cases[] = {{"/both", 8000 / std::sqrt(2.0)}, {"/mono", 4000 / std::sqrt(2.0)}};
  const bool sounds[] = {true, false, false, true};  // each second of the stream
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount);
    const std::string data = received_frames(server_.get(), c.mount);
    const std::vector<bramlo_mp3_header> headers = frame_headers(data);
    ASSERT_FALSE(headers.empty()) << log();
    const size_t rate = static_cast<size_t>(headers[0].samplerate);
    const pcm_t pcm = decode_mp3(data);
    // A mono stream decodes into the left channel only.
    const std::vector<short>& heard = c.mount == std::string("/both") ? pcm.right : pcm.left;
    ASSERT_GE(heard.size(), 4 * rate - rate / 10) << "audio lost";
    const std::vector<double> rms = window_rms(heard, rate / 4);  // a quarter of a second
    for (size_t second = 0; second < 4; second++) {
      SCOPED_TRACE(second);
      // The middle of the second, away from the encoders' delay.
      const double level = std::max(rms[4 * second + 1], rms[4 * second + 2]);
      if (sounds[second]) {
        EXPECT_NEAR(level, c.tone, 0.25 * c.tone);
      } else {
        EXPECT_LT(level, 0.02 * c.tone);
      }
    }
    if (c.mount == std::string("/both")) {
      const std::vector<double> left = window_rms(pcm.left, rate / 4);
      EXPECT_LT(*std::max_element(left.begin(), left.end()), 50);
    }
  }
}

// A track that ends before its first audio leaves its encoder with nothing
// given since it was made or last flushed.  Flushing it would make the encoder
// complain on standard error; it is not flushed.  Here a stop comes while a
// re-encoded Ogg Vorbis track waits for its first audio: the read gives up,
// the track ends and then the program.
TEST_F(EndToEnd, AStopBeforeTheFirstAudioOfAnOggTrackFlushesNoEncoder) {
  vorbis_fixture_link_t link;
  link.seconds = 0;
  const bytes_t empty = vorbis_fixture_encode({link});
  const bytes_t headers = vorbis_fixture_drop_page(empty, vorbis_fixture_pages(empty) - 1);
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  ASSERT_EQ(static_cast<ssize_t>(headers.size()), write(fds[1], headers.data(), headers.size()));
  playlist({"-"});
  start(mount("/live", {"-R", "-b", "96"}), fds[0]);
  close(fds[0]);
  ASSERT_TRUE(wait_log("Playing -", seconds(10))) << log();
  std::this_thread::sleep_for(milliseconds(300));  // the reader waits for audio
  bramlo_.signal(SIGTERM);
  EXPECT_EQ(1, finish(seconds(5))) << log();
  close(fds[1]);
  EXPECT_EQ("", bramlo_.err());
  EXPECT_EQ(1, count("Bramlo Exiting...")) << log();
}

}  // namespace

// ---- libskrel: settings that would inject request lines ----

namespace {

// A control byte in a stream's setting refuses its login with the library's
// own error text before anything is sent.  No line that reaches the server
// (a metadata update carries neither setting) begins with injected text.
TEST_F(EndToEnd, ControlBytesInASettingRefuseTheMountWithNothingSent) {
  playlist({mp3("a.mp3", 1.0)});
  start(mount("/live",
              {"-n", "Evil\r\nX-Injected: yes", "-g", "g\r\n\r\nGET /admin/other HTTP/1.0"}));
  ASSERT_TRUE(wait_log("Error during send: Mount failed on http://127.0.0.1:" +
                           std::to_string(port_) + "/live, error: Nonsensical arguments\n",
                       seconds(10)))
      << log();
  bramlo_.signal(SIGTERM);
  EXPECT_EQ(1, finish()) << log();
  EXPECT_TRUE(sources().empty());
  for (const auto& c : standin_connections(server_.get())) {
    const std::string bytes = "\n" + c.head + c.data;
    EXPECT_EQ(std::string::npos, bytes.find("\nX-Injected")) << bytes;
    EXPECT_EQ(std::string::npos, bytes.find("\nGET /admin/other")) << bytes;
  }
}

// Endless inputs, standard input, damaged tags and signals while an input is
// being opened or read.

// The Ogg pages of bytes, each whole.
std::vector<bytes_t> ogg_pages(const bytes_t& b) {
  std::vector<bytes_t> pages;
  for (size_t at = 0; at + 27 <= b.size();) {
    const size_t segments = b[at + 26];
    size_t length = 27 + segments;
    if (at + length > b.size()) break;
    for (size_t i = 0; i < segments; i++) length += b[at + 27 + i];
    if (at + length > b.size()) break;
    pages.emplace_back(b.begin() + static_cast<long>(at),
                       b.begin() + static_cast<long>(at + length));
    at += length;
  }
  return pages;
}

// A Vorbis stream's first page, then a page of another stream that the reader
// is given again and again: the decoder looks for the rest of the Vorbis
// headers for ever without a read ever blocking.
std::pair<bytes_t, bytes_t> endless_foreign_pages() {
  vorbis_fixture_link_t link;
  link.seconds = 0.1;
  const auto pages = ogg_pages(vorbis_fixture_encode({link, link}));
  const auto serial = [](const bytes_t& page) {
    return bytes_t(page.begin() + 14, page.begin() + 18);
  };
  for (const auto& page : pages) {
    if (serial(page) != serial(pages[0]) && (page[5] & 2) == 0) return {pages[0], page};
  }
  return {};
}

int cloexec_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

TEST_F(EndToEnd, EndlessInputsEndOnSigterm) {
  const auto [ogg_head, ogg_page] = endless_foreign_pages();
  ASSERT_FALSE(ogg_page.empty());
  const struct {
    const char* name;
    const char* entry;
    bool zeros_on_stdin;  // else endless Ogg pages through a pipe, for "-"
  } cases[] = {
      {"/dev/zero in the playlist", "/dev/zero", false},
      {"standard input on /dev/zero", "-", true},
      {"standard input of endless pages of another Ogg stream", "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path("bramlo.log").c_str());
    playlist({c.entry});
    int input = -1;
    std::thread feeder;
    if (c.zeros_on_stdin) {
      input = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    } else if (std::string(c.entry) == "-") {
      int fds[2];
      ASSERT_EQ(0, cloexec_pipe(fds));
      input = fds[0];
      // Writes until the reader is gone (SIGPIPE is ignored in the tests).
      feeder = std::thread([fd = fds[1], &ogg_head, &ogg_page] {
        bool more = write(fd, ogg_head.data(), ogg_head.size()) > 0;
        while (more) more = write(fd, ogg_page.data(), ogg_page.size()) > 0;
        close(fd);
      });
    }
    start(mount("/live"), input);
    if (input >= 0) close(input);
    EXPECT_TRUE(wait_log("Startup complete", seconds(10))) << log();
    std::this_thread::sleep_for(milliseconds(300));  // the reader is busy now
    bramlo_.signal(SIGTERM);
    EXPECT_TRUE(bramlo_.wait_exit(seconds(5))) << log();
    bramlo_.stop();
    if (feeder.joinable()) feeder.join();
    expect_quiet_stop(log(), bramlo_.exit_code());
  }
}

TEST_F(EndToEnd, StandardInputIsLeftOnDevNullWhenItsEntryEnds) {
  const bytes_t file = tone(0.3);
  // "-" and no blank line: the playlist serves "-" again and again.
  dir_.write("playlist.txt", std::string("-\n"));
  int fds[2];
  ASSERT_EQ(0, cloexec_pipe(fds));
  ASSERT_EQ(static_cast<ssize_t>(file.size()), write(fds[1], file.data(), file.size()));
  start(mount("/stdin"), fds[0]);
  close(fds[0]);
  ASSERT_TRUE(wait_source_bytes(file.size(), seconds(10))) << log();
  // The reader waits for more; the log is reopened once the track has ended
  // and standard input is closed.
  std::this_thread::sleep_for(milliseconds(200));
  bramlo_.signal(SIGHUP);
  std::this_thread::sleep_for(milliseconds(100));
  close(fds[1]);
  EXPECT_EQ(1, finish()) << log();
  EXPECT_EQ(1, count("Caught SIGHUP")) << log();
  // Every later "-" reads end of file, and each line reaches the log.
  EXPECT_EQ(11, count("Error opening -: Error reading header: End of file\n")) << log();
  const auto lines = plain_lines(log());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("Exiting after 10 consecutive errors.", lines[lines.size() - 2]);
  EXPECT_EQ("Bramlo Exiting...", lines.back());
}

TEST_F(EndToEnd, ExtendedHeaderLargerThanTheTagStillPlays) {
  // 18-byte tags whose extended header claims the largest size of its version.
  const bytes_t v23 = {'I', 'D', '3', 3, 0, 0x40, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  const bytes_t v24 = {'I', 'D', '3', 4, 0, 0x40, 0, 0, 0, 8, 0x7F, 0x7F, 0x7F, 0x7F, 1, 0, 0, 0};
  const bytes_t a = tone(0.3);
  const bytes_t b = tone(0.4);
  playlist({dir_.write("v23.mp3", bramlo_fixture_cat({v23, a})),
            dir_.write("v24.mp3", bramlo_fixture_cat({v24, b}))});
  start(mount("/live"));
  EXPECT_EQ(1, finish()) << log();
  EXPECT_EQ(2, count("Error reading ID3v2 extended header\n")) << log();
  EXPECT_EQ(0, count("Error opening")) << log();
  EXPECT_TRUE(same_bytes(bramlo_fixture_cat({a, b}), received("/live")));
}

// Signals while an entry's open or first read waits for its writer, and a stop
// while a mount connects or logs in.

// A FIFO whose writer has not come (its open waits), a FIFO whose writer came
// but has not written, standard input that nothing was written to (the first
// read waits) and standard input that stalls inside an ID3v2 tag (the MP3
// reader's skip of the tag waits): SIGHUP runs the safe point and the wait
// goes on, so the entry plays once its writer writes; SIGUSR1 gives the entry
// up without an error, and the skip is used up by it, so the next entry plays
// whole.
TEST_F(EndToEnd, ASignalWhileAnEntryWaitsForItsWriter) {
  const bytes_t track = tone(0.3);
  const bytes_t next = tone(0.4);
  const std::string next_path = dir_.write("next.mp3", next);
  const std::string fifo = path("entry.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Succeeds once the program has the FIFO open for reading, or waits in
  // that open.
  const auto open_writer = [&] { return bramlo_testing::open_fifo_writer(fifo); };
  // A tag of 2000 bytes, of which the writer first writes only 100.
  bytes_t tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 2000 >> 7, 2000 & 0x7f};
  tag.resize(10 + 2000);
  const bytes_t tag_head(tag.begin(), tag.begin() + 110);
  const bytes_t tagged_track = bramlo_fixture_cat({bytes_t(tag.begin() + 110, tag.end()), track});
  enum waits_in { kFifoOpen, kFifoRead, kStdinRead, kStdinTag };
  const struct {
    const char* name;
    waits_in wait;
    int signal_number;
  } cases[] = {
      {"SIGHUP while a FIFO's open waits", kFifoOpen, SIGHUP},
      {"SIGUSR1 while a FIFO's open waits", kFifoOpen, SIGUSR1},
      {"SIGHUP while a FIFO's first read waits", kFifoRead, SIGHUP},
      {"SIGUSR1 while a FIFO's first read waits", kFifoRead, SIGUSR1},
      {"SIGHUP while the first read of standard input waits", kStdinRead, SIGHUP},
      {"SIGUSR1 while the first read of standard input waits", kStdinRead, SIGUSR1},
      {"SIGHUP while the tag on standard input waits", kStdinTag, SIGHUP},
      {"SIGUSR1 while the tag on standard input waits", kStdinTag, SIGUSR1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_server());
    unlink(path("bramlo.log").c_str());
    const bool from_stdin = c.wait == kStdinRead || c.wait == kStdinTag;
    const std::string entry = from_stdin ? "-" : fifo;
    playlist({entry, next_path});
    int fds[2] = {-1, -1};  // fds[1]: the entry's writer
    if (from_stdin) {
      ASSERT_EQ(0, cloexec_pipe(fds));
    }
    if (c.wait == kStdinTag) {
      ASSERT_EQ(static_cast<ssize_t>(tag_head.size()),
                write(fds[1], tag_head.data(), tag_head.size()));
    }
    start(mount("/live"), fds[0]);
    if (fds[0] >= 0) close(fds[0]);
    ASSERT_TRUE(wait_log("Startup complete", seconds(10))) << log();
    if (c.wait == kFifoRead) {
      ASSERT_LE(0, fds[1] = open_writer());
    }
    std::this_thread::sleep_for(milliseconds(300));  // the open or the read waits
    bramlo_.signal(c.signal_number);
    ASSERT_TRUE(wait_log("Caught SIG", seconds(5))) << log();
    bytes_t played = next;
    if (c.signal_number == SIGHUP) {
      if (c.wait == kFifoOpen) {
        ASSERT_LE(0, fds[1] = open_writer()) << log();
      }
      const bytes_t& rest = c.wait == kStdinTag ? tagged_track : track;
      ASSERT_EQ(static_cast<ssize_t>(rest.size()), write(fds[1], rest.data(), rest.size()));
      played = bramlo_fixture_cat({track, next});
    }
    if (fds[1] >= 0) close(fds[1]);
    const int exit_code = finish();
    expect_quiet_stop(log(), exit_code);
    EXPECT_EQ(c.signal_number == SIGHUP ? 1 : 0, count("Playing " + entry + "\n")) << log();
    EXPECT_TRUE(same_bytes(played, received("/live")));
  }
}

// An entry given up for a skip is no failure: ten missing entries, the FIFO
// given up, then the eleventh missing one; the program ends only when it has
// taken the entry after that.
TEST_F(EndToEnd, AnEntryGivenUpForASkipCountsNoError) {
  const std::string fifo = path("entry.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string missing = path("missing.mp3");
  std::vector<std::string> entries(10, missing);
  entries.insert(entries.end(), {fifo, missing, path("last.mp3")});
  const std::string failed = "Error opening " + missing + ": ";
  playlist(entries);
  start(mount("/live"));
  ASSERT_TRUE(bramlo_testing::eventually([&] { return count(failed) == 10; }, seconds(10)))
      << log();
  std::this_thread::sleep_for(milliseconds(300));  // the FIFO's open waits
  bramlo_.signal(SIGUSR1);
  EXPECT_EQ(1, finish()) << log();
  EXPECT_EQ(11, count(failed)) << log();
  EXPECT_EQ(1, count("Exiting after 10 consecutive errors.")) << log();
}

// SIGTERM while a mount's connection is still being made or while its login
// waits for the answer: the failed login is not reported.
TEST_F(EndToEnd, AStopWhileAMountConnectsOrLogsInReportsNoFailure) {
  const full_listener full;
  ASSERT_NE(0, full.port);
  standin_set_reply(server_.get(), standin_reply_silent());
  const struct {
    const char* name;
    bool connecting;
  } cases[] = {{"connection in the making", true}, {"login waiting for its answer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path("bramlo.log").c_str());
    playlist({mp3("a.mp3", 1.0)});
    start(mount("/live", c.connecting ? full.port : port_));
    if (c.connecting) {
      ASSERT_TRUE(wait_log("Playing ", seconds(10))) << log();
      std::this_thread::sleep_for(milliseconds(300));
    } else {
      ASSERT_TRUE(standin_wait_heads(server_.get(), "SOURCE ", 1, 10000)) << log();
      std::this_thread::sleep_for(milliseconds(100));
    }
    bramlo_.signal(SIGTERM);
    EXPECT_TRUE(bramlo_.wait_exit(seconds(5))) << log();
    bramlo_.stop();
    expect_quiet_stop(log(), bramlo_.exit_code());
  }
}

TEST_F(EndToEnd, AStopDuringABlockedOpenOrReadReportsNoFailure) {
  const bytes_t track = tone(0.5);
  // A tag whose title goes on beyond what was written.
  const bytes_t cut_tag = {'I', 'D', '3', 3, 0, 0,    0, 0, 8, 0,   'T', 'I',
                           'T', '2', 0,   0, 0, 0xF0, 0, 0, 0, 'a', 'b'};
  const std::string fifo = path("entry.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const struct {
    const char* name;
    std::string entry;
    const bytes_t* written;  // on standard input, whose writer then waits
  } cases[] = {
      {"FIFO entry without a writer", fifo, nullptr},
      {"standard input that stalls within the track", "-", &track},
      {"standard input that stalls within a tag", "-", &cut_tag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path("bramlo.log").c_str());
    playlist({c.entry});
    int fds[2] = {-1, -1};
    if (c.written != nullptr) {
      ASSERT_EQ(0, cloexec_pipe(fds));
      ASSERT_EQ(static_cast<ssize_t>(c.written->size()),
                write(fds[1], c.written->data(), c.written->size()));
    }
    start(mount("/live"), fds[0]);
    if (fds[0] >= 0) close(fds[0]);
    if (c.written == &track) {
      EXPECT_TRUE(wait_source_bytes(track.size(), seconds(10))) << log();
    } else {
      EXPECT_TRUE(wait_log("Startup complete", seconds(10))) << log();
    }
    std::this_thread::sleep_for(milliseconds(300));  // blocked in the open or the read
    bramlo_.signal(SIGTERM);
    EXPECT_TRUE(bramlo_.wait_exit(seconds(5))) << log();
    bramlo_.stop();
    if (fds[1] >= 0) close(fds[1]);
    expect_quiet_stop(log(), bramlo_.exit_code());
  }
}

}  // namespace

// ---- re-encoding at the edges of a decoded MP3 file ----

namespace {

// A track of secs seconds made with the options o, its 440 Hz tone on the left
// and its 660 Hz tone on the right at the given peaks (0 for silence).
bytes_t tones(bramlo_fixture_mp3_options o, double secs, int left, int right) {
  o.seconds = secs;
  o.left_level = left;
  o.right_level = right;
  return bramlo_fixture_mp3(o);
}

// The stream decoded to the end: unlike decode_mp3, the decoder is asked for
// the frames it still holds once all bytes are in.
pcm_t decode_whole(const std::string& data) {
  pcm_t pcm;
  hip_t hip = hip_decode_init();
  std::vector<short> l(1152), r(1152);
  std::vector<unsigned char> in(data.begin(), data.end());
  const auto take = [&](const unsigned char* bytes, size_t n) {
    mp3data_struct frame = {};
    const int got =
        hip_decode1_headers(hip, const_cast<unsigned char*>(bytes), n, l.data(), r.data(), &frame);
    if (got <= 0) return false;
    pcm.left.insert(pcm.left.end(), l.begin(), l.begin() + got);
    pcm.right.insert(pcm.right.end(), r.begin(), r.begin() + got);
    return true;
  };
  for (size_t at = 0; at < in.size(); at += 4096) {
    take(in.data() + at, std::min<size_t>(4096, in.size() - at));
    while (take(nullptr, 0)) {
    }
  }
  // The decoder may answer that it needs more once before its last frames.
  for (int idle = 0; idle < 2;) idle = take(nullptr, 0) ? 0 : idle + 1;
  hip_decode_exit(hip);
  return pcm;
}

// How long a channel of decoded audio sounds (windows of 50 ms whose RMS
// passes half the tone's), and the frequency of its tone within the windows
// between two others that sound, counted in rises from below to above a tenth
// of its peak, which noise about zero does not make.
struct heard_t {
  double seconds = 0;
  double hz = 0;
};
heard_t heard(const std::vector<short>& samples, size_t rate, double peak) {
  const size_t window = rate / 20;
  const std::vector<double> rms = window_rms(samples, window);
  const auto sounds = [&](size_t w) {
    return w < rms.size() && rms[w] >= 0.5 * peak / std::sqrt(2.0);
  };
  const double level = peak / 10;
  size_t loud = 0, inner = 0;
  long rises = 0;
  for (size_t w = 0; w < rms.size(); w++) {
    if (!sounds(w)) continue;
    loud++;
    if (w == 0 || !sounds(w - 1) || !sounds(w + 1)) continue;
    inner++;
    bool below = false;
    for (size_t i = w * window; i < (w + 1) * window; i++) {
      if (samples[i] < -level) below = true;
      if (below && samples[i] > level) {
        rises++;
        below = false;
      }
    }
  }
  heard_t h;
  h.seconds = static_cast<double>(loud * window) / static_cast<double>(rate);
  if (inner > 0) h.hz = static_cast<double>(rises * rate) / static_cast<double>(inner * window);
  return h;
}

// A track shorter than one chunk, and a channel change inside the last chunk:
// the frames that the decoder holds at the end of the input are sent too.
// Every part starts with the encoder's Info frame, behind which the decoder
// gives the frames of a call only when it is asked again.  A silent track
// follows, into which the encoder carries what it keeps back at the end of a
// track.
TEST_F(EndToEnd, TheDecodersLastFramesAreReencodedAndSent) {
  bramlo_fixture_mp3_options stereo;
  stereo.vbr_tag = true;
  bramlo_fixture_mp3_options mono = stereo;
  mono.channels = 1;
  const bytes_t jingle = tones(stereo, 0.05, 8000, 0);
  const std::string silence = dir_.write("silence.mp3", tones(stereo, 0.3, 0, 0));
  const bytes_t joined =
      bramlo_fixture_cat({tones(stereo, 0.2, 0, 8000), tones(mono, 0.05, 8000, 0)});
  ASSERT_LT(jingle.size(), 4096u);
  ASSERT_LT(joined.size(), 2 * 4096u);
  const struct {
    const char* name;
    const bytes_t* file;
    double seconds;  // of audio, the silent track's included
  } cases[] = {{"a track shorter than a chunk", &jingle, 0.35},
               {"stereo, then mono in the last chunk", &joined, 0.55}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_server());
    unlink(path("bramlo.log").c_str());
    playlist({dir_.write("track.mp3", *c.file), silence});
    start(mount("/live", {"-R", "-b", "64"}));
    EXPECT_EQ(1, finish()) << log();
    const std::string data = received_frames(server_.get(), "/live");
    const std::vector<bramlo_mp3_header> headers = frame_headers(data);
    ASSERT_FALSE(headers.empty()) << log();
    const size_t rate = static_cast<size_t>(headers[0].samplerate);
    const pcm_t pcm = decode_whole(data);
    EXPECT_GE(pcm.left.size(), static_cast<size_t>(c.seconds * static_cast<double>(rate)));
    // The left channel sounds only in the jingle and in the mono part.
    const std::vector<double> left = window_rms(pcm.left, rate / 100);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(*std::max_element(left.begin(), left.end()), 8000 / std::sqrt(2.0) / 2);
  }
}

// A file joined from parts at 44.1 kHz (a 440 Hz tone on the left), 22.05 kHz
// (660 Hz on the right) and 44.1 kHz again, or ending at 22.05 kHz, is
// re-encoded at one output rate with every part at its pitch and length, also
// through the cross-fade, which holds the last second when the program ends.
// A mount that takes the bytes as they are gets them all.
TEST_F(EndToEnd, ASampleRateChangeWithinAFileKeepsEveryPartsPitch) {
  bramlo_fixture_mp3_options low;
  low.samplerate = 22050;
  low.bitrate = 64;
  const bytes_t file = bramlo_fixture_cat(
      {tones({}, 1.0, 8000, 0), tones(low, 1.0, 0, 8000), tones({}, 1.5, 8000, 0)});
  // Ending at the other rate: the end trim keeps the last part.
  const bytes_t ends_low = bramlo_fixture_cat({tones({}, 1.0, 8000, 0), tones(low, 1.5, 0, 8000)});
  const struct {
    const char* name;
    const bytes_t& file;
    std::vector<const char*> options;
    double left_seconds, right_seconds;
  } cases[] = {{"no plug-in", file, {"-R", "-b", "96"}, 2.5, 1.0},
               {"cross-fade", file, {"-R", "-b", "96", "-C", "1"}, 1.5, 1.0},
               {"ending at the other rate", ends_low, {"-R", "-b", "96"}, 1.0, 1.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_server());
    unlink(path("bramlo.log").c_str());
    playlist({dir_.write("joined.mp3", c.file)});
    std::vector<std::string> coded = mount("/coded");
    coded.insert(coded.end(), c.options.begin(), c.options.end());
    start(both(mount("/raw"), coded));
    EXPECT_EQ(1, finish(seconds(20))) << log();
    EXPECT_TRUE(same_bytes(c.file, received("/raw")));

    const std::string data = received_frames(server_.get(), "/coded");
    const std::vector<bramlo_mp3_header> headers = frame_headers(data);
    ASSERT_FALSE(headers.empty()) << log();
    const int rate = headers[0].samplerate;
    EXPECT_EQ(std::set<std::string>{"96 kbit/s " + std::to_string(rate) + " Hz 2 ch, layer 3"},
              formats(headers));
    const pcm_t pcm = decode_whole(data);
    const heard_t left = heard(pcm.left, static_cast<size_t>(rate), 8000);
    const heard_t right = heard(pcm.right, static_cast<size_t>(rate), 8000);
    EXPECT_NEAR(c.left_seconds, left.seconds, 0.15) << log();
    EXPECT_NEAR(440, left.hz, 15);
    EXPECT_NEAR(c.right_seconds, right.seconds, 0.15) << log();
    EXPECT_NEAR(660, right.hz, 20);
  }
}

}  // namespace

// A tag between joined files.

namespace {

// The first file's ID3v1 block, then the second's ID3v2 tag with a picture
// of random bytes among which whole frames of audio stand: passed through,
// the server gets the frames of both files and nothing of the tag.
TEST_F(EndToEnd, ATagBetweenJoinedFilesIsNotSent) {
  const bytes_t first = tagged(0.5, "First Artist", "First Title");
  const bytes_t second = tone(0.5);
  const bytes_t tag = bramlo_fixture_joined_tag(3, false, 64 * 1024);
  playlist({dir_.write("joined.mp3", bramlo_fixture_cat({first, tag, second}))});
  start(mount("/live"));
  EXPECT_EQ(1, finish()) << log();
  EXPECT_TRUE(same_bytes(bramlo_fixture_cat({audio_frames(first), second}), received("/live")));
}

}  // namespace
