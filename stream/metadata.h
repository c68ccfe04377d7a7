#ifndef BRAMLO_STREAM_METADATA_H
#define BRAMLO_STREAM_METADATA_H

#include <stddef.h>

/* What is known about the current track: its artist, its title and a title
 * made from the playlist entry's file name.  Each value is either set (a copy
 * owned by this module) or unset; all are unset at program start.
 *
 * The main thread writes the values (the main loop for every entry, the tag
 * and comment readers when they find artist and title); metadata update
 * threads read them.  Every setter and getter takes the metadata lock, which
 * also guards the configuration's stream list against the shut-down routine. */

/* Copies the artist into the first buffer and the title into the second, each
 * cut to its buffer and terminated.  A buffer whose value is unset, or that is
 * NULL or of size 0, is left untouched. */
void bramlo_metadata_get(char* artist, size_t artist_size, char* title, size_t title_size);

/* Replaces artist and title.  An argument that is NULL or empty leaves that
 * value unset, so bramlo_metadata_set(NULL, NULL) clears both.  Carriage
 * returns and line feeds in the texts are stored as blanks: the texts come
 * from files and end up in one-line log messages and in the cue file. */
void bramlo_metadata_set(const char* artist, const char* title);

/* Replaces the file-name title with the one made from path by
 * bramlo_metadata_clean_filename; a NULL or empty path leaves it unset. */
void bramlo_metadata_set_filename(const char* path);

/* Writes the title made from source into dest (at most size - 1 characters,
 * terminated) and returns dest: the text after the last '/', cut at its last
 * '.'.  Returns NULL, logging an error line, when source or dest is NULL. */
char* bramlo_metadata_clean_filename(const char* source, char* dest, size_t size);

/* The metadata lock.  It guards artist, title and file-name title (the
 * functions above take it themselves: do not call them while holding it), the
 * configuration's stream list and the streams' connected flags: an update
 * thread holds it while it builds its song text and copies the settings of the
 * connected streams, and for each decision whether to send to a stream (never
 * across a request); the shut-down routine must hold it while it releases the
 * stream list. */
void bramlo_metadata_lock(void);
void bramlo_metadata_unlock(void);

/* Formats the song text into buffer (cut to size - 1 characters): "artist -
 * title" when both are set, the title when only it is set, else the file-name
 * title ("(null)" when that is unset too).  The caller holds the metadata
 * lock. */
void bramlo_metadata_song_locked(char* buffer, size_t size);

#endif
