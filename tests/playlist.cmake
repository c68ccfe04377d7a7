# The playlist handler, the cross-fade plug-in and the cue file.
bramlo_test(playlist_test LIBS bramlo_playlist bramlo_app)
bramlo_test(crossfade_test LIBS bramlo_stream bramlo_app)
bramlo_test(cue_test LIBS bramlo_stream bramlo_app)
