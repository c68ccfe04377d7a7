// The fixture of the tests that work on the program's global state.
#include "tests/support/core_fixture.h"

#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "playlist/playlist.h"
#include "stream/crossfade.h"
#include "stream/cue.h"
#include "stream/loop.h"
#include "stream/reencode.h"
#include "stream/update.h"

namespace bramlo_testing {
namespace {

void reset_modules() {
  bramlo_lifecycle_reset_for_tests();
  bramlo_playlist_reset_for_tests();
  bramlo_stream_loop_reset_for_tests();
  bramlo_cue_reset_for_tests();
  bramlo_metadata_update_reset_for_tests();
  bramlo_crossfade_reset_for_tests();
  // Closes the encoders of the record's streams, so it comes before the
  // record is released.
  bramlo_reencode_reset_for_tests();
}

}  // namespace

void core_fixture::SetUp() {
  reset_modules();
  bramlo_config = bramlo_config_t();
  bramlo_setup_set_defaults(&bramlo_config);
  bramlo_config.background = 1;
  bramlo_setup_set_string(&bramlo_config.base_directory, dir_.c_str());
  ASSERT_EQ(1, bramlo_log_open_logfile());
}

void core_fixture::TearDown() {
  bramlo_log_close_logfile();
  reset_modules();
  bramlo_setup_free_config(&bramlo_config);
  bramlo_config = bramlo_config_t();
}

}  // namespace bramlo_testing
