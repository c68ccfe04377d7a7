// The connection handle: lifecycle, settings, error texts and the version.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <new>

#include "client/skrel_internal.h"
#include "support/scoped.h"
#include "support/sock.h"

// The version, named once: the numbers and the text that skrel_version gives
// and the default agent are all made from these three.
#define SKREL_VERSION_MAJOR 2
#define SKREL_VERSION_MINOR 2
#define SKREL_VERSION_PATCH 1
#define SKREL_DIGITS(number) #number
// The # operator turns its argument into text without expanding it first, so this extra level is
// needed. SKREL_TEXT(SKREL_VERSION_MAJOR) first becomes SKREL_DIGITS(2) and then "2", while
// SKREL_DIGITS used directly would give "SKREL_VERSION_MAJOR".
#define SKREL_TEXT(number) SKREL_DIGITS(number)
// Adjacent string literals join into one, so "2" "." "2" "." "1" becomes "2.2.1". Because this
// stays a literal, kDefaultAgent can prefix it in the same way at compile time.
#define SKREL_VERSION_TEXT        \
  SKREL_TEXT(SKREL_VERSION_MAJOR) \
  "." SKREL_TEXT(SKREL_VERSION_MINOR) "." SKREL_TEXT(SKREL_VERSION_PATCH)

namespace {

// skrel_get_error searches these rows by code instead of indexing them, since the codes are
// negative and skip -6. A new result code needs its own row here, or its text will be "Unknown
// error".
constexpr struct {
  int code;
  const char* text;
} kErrorTexts[] = {
    {SKREL_OK, "No error"},
    {SKREL_ERR_ARGUMENT, "Nonsensical arguments"},
    {SKREL_ERR_CONNECT, "Couldn't connect"},
    {SKREL_ERR_LOGIN, "Login failed"},
    {SKREL_ERR_SOCKET, "Socket error"},
    {SKREL_ERR_MEMORY, "Out of memory"},
    {SKREL_ERR_CONNECTED, "Cannot set parameter while connected"},
    {SKREL_ERR_NOT_CONNECTED, "Not connected"},
    {SKREL_ERR_UNSUPPORTED, "This libskrel doesn't support the requested option"},
    {SKREL_ERR_BUSY, "Socket is busy"},
};

constexpr char kVersion[] = SKREL_VERSION_TEXT;
constexpr char kDefaultAgent[] = "libskrel/" SKREL_VERSION_TEXT;

// This is a flag and not a count: one skrel_shutdown undoes the initialisation however many
// handles called skrel_init. It is a plain bool, which is why those calls are kept to one thread.
bool initialised = false;

// The no-progress bound; metadata updates read it on their own threads.
std::atomic<uint64_t> io_bound_ms{kSkrelIoTimeoutMs};

// The common checks of a setter: the handle must exist (not recorded) and be
// unconnected (recorded).  Gives 0 when the setter may go on.
int setter_check(skrel_t* self) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state != SKREL_STATE_UNCONNECTED) return skrel_record(self, SKREL_ERR_CONNECTED);
  return SKREL_OK;
}

// The member pointer selects which text of the handle to replace, so the text setters share one
// state check and one way of recording the result. A refused call returns before the stored text
// is touched.
int set_text(skrel_t* self, char* skrel_t::*field, const char* text) {
  if (int rc = setter_check(self)) return rc;
  return skrel_record(self, skrel_store_text(&(self->*field), text));
}

}  // namespace

const char kSkrelDefaultUrl[] = "http://bramlo.example.org/";

// Relaxed order is enough because the number stands alone and no other data is published through
// it. The send path adds it to the time of the first refusal to get its deadline.
uint64_t skrel_io_bound_ms(void) { return io_bound_ms.load(std::memory_order_relaxed); }

void skrel_set_io_bound_ms_for_tests(uint64_t ms) {
  // Zero restores the default bound. A socket wait that is already running keeps the deadline it
  // was given; the new bound counts from the next deadline worked out.
  io_bound_ms.store(ms != 0 ? ms : kSkrelIoTimeoutMs, std::memory_order_relaxed);
}

// Returning the code lets callers record and return in one expression. Recording SKREL_OK also
// wipes an earlier error, so callers that must preserve it do not come through here. The handle
// must not be null.
int skrel_record(skrel_t* self, int code) {
  self->error = code;
  return code;
}

int skrel_text_clean(const char* text) {
  // An unset text counts as clean, so optional settings do not block a login.
  if (text == nullptr) return 1;
  // The bytes are read as unsigned so that values from 0x80 up, as in UTF-8 text, pass. Where char
  // is signed, 0xC3 would be -61 and fail the test against 0x20.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    if (*p < 0x20 || *p == 0x7F) return 0;
  return 1;
}

int skrel_settings_clean(const skrel_t* self) {
  // A text field added to the handle has to be listed here, and also in skrel_free, which keeps
  // its own list.
  for (const char* text : {self->host, self->mount, self->password, self->user, self->agent,
                           self->name, self->url, self->genre, self->description, self->dumpfile})
    if (!skrel_text_clean(text)) return 0;
  // The xaudiocast and ICY logins send the bitrate value as it is.
  for (const skrel_dict* node = self->audio_info; node != nullptr; node = node->next)
    if (!skrel_text_clean(node->value)) return 0;
  return 1;
}

// The field owns its heap copy. The old text is gone even when the call fails, so a pointer
// obtained earlier from a getter must not be used afterwards.
int skrel_store_text(char** field, const char* text) {
  free(*field);
  *field = text != nullptr ? strdup(text) : nullptr;
  // Testing the field covers both a null text and a failed copy, so the two give the same code.
  return *field != nullptr ? SKREL_OK : SKREL_ERR_MEMORY;
}

void skrel_init(void) {
  if (initialised) return;
  sock_initialize();
  initialised = true;
}

void skrel_shutdown(void) {
  if (!initialised) return;
  sock_shutdown();
  // Clearing the flag lets a later skrel_init or skrel_new set the socket layer up again.
  initialised = false;
}

skrel_t* skrel_new(void) {
  skrel_init();
  // Until release() hands the handle to the caller, the early returns below free a partly built
  // one through skrel_free.
  owned_ptr<skrel_t, skrel_free> self(new (std::nothrow) skrel_t());
  if (!self) return nullptr;
  // The setters refuse a handle that is not unconnected and free the old text first, so they
  // depend on the new handle starting with that state and with null texts.
  if (skrel_set_host(self.get(), "localhost") != SKREL_OK ||
      skrel_set_user(self.get(), "source") != SKREL_OK ||
      skrel_set_agent(self.get(), kDefaultAgent) != SKREL_OK)
    return nullptr;
  self->audio_info = skrel_dict_new();
  if (self->audio_info == nullptr) return nullptr;
  self->port = 8000;
  self->format = SKREL_FORMAT_OGG;
  self->protocol = SKREL_PROTOCOL_HTTP;
  self->error = SKREL_OK;
  return self.release();
}

void skrel_free(skrel_t* self) {
  if (self == nullptr) return;
  // Fields that were never set are null, which free ignores.
  for (char* text : {self->host, self->password, self->mount, self->name, self->url, self->genre,
                     self->description, self->user, self->agent, self->dumpfile})
    free(text);
  skrel_dict_free(self->audio_info);
  delete self;
}

const char* skrel_version(int* major, int* minor, int* patch) {
  if (major != nullptr) *major = SKREL_VERSION_MAJOR;
  if (minor != nullptr) *minor = SKREL_VERSION_MINOR;
  if (patch != nullptr) *patch = SKREL_VERSION_PATCH;
  return kVersion;
}

int skrel_get_errno(const skrel_t* self) {
  // Reading does not clear the code; it stays until a later operation overwrites it.
  return self != nullptr ? self->error : SKREL_ERR_ARGUMENT;
}

const char* skrel_get_error(const skrel_t* self) {
  if (self == nullptr) return "Invalid skrel_t";
  for (const auto& e : kErrorTexts)
    if (e.code == self->error) return e.text;
  return "Unknown error";
}

int skrel_set_host(skrel_t* self, const char* host) { return set_text(self, &skrel_t::host, host); }
int skrel_set_password(skrel_t* self, const char* password) {
  return set_text(self, &skrel_t::password, password);
}
int skrel_set_name(skrel_t* self, const char* name) { return set_text(self, &skrel_t::name, name); }
int skrel_set_url(skrel_t* self, const char* url) { return set_text(self, &skrel_t::url, url); }
int skrel_set_genre(skrel_t* self, const char* genre) {
  return set_text(self, &skrel_t::genre, genre);
}
int skrel_set_agent(skrel_t* self, const char* agent) {
  return set_text(self, &skrel_t::agent, agent);
}
int skrel_set_user(skrel_t* self, const char* user) { return set_text(self, &skrel_t::user, user); }
int skrel_set_description(skrel_t* self, const char* description) {
  return set_text(self, &skrel_t::description, description);
}

int skrel_set_dumpfile(skrel_t* self, const char* dumpfile) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state != SKREL_STATE_UNCONNECTED) return SKREL_ERR_CONNECTED;  // not recorded
  return skrel_record(self, skrel_store_text(&self->dumpfile, dumpfile));
}

int skrel_set_mount(skrel_t* self, const char* mount) {
  // A null text is refused before the old mount is freed, unlike in set_text, where it empties the
  // field.
  if (self == nullptr || mount == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state != SKREL_STATE_UNCONNECTED) return skrel_record(self, SKREL_ERR_CONNECTED);
  free(self->mount);
  self->mount = nullptr;
  // "live.ogg" is stored as "/live.ogg", and "/live.ogg" stays as it is. An empty text becomes
  // "/", because its first character is the terminator and not a slash.
  if (asprintf(&self->mount, "%s%s", mount[0] == '/' ? "" : "/", mount) < 0) {
    // After a failure asprintf may leave the pointer undefined, and skrel_free would later pass it
    // to free.
    self->mount = nullptr;
    return skrel_record(self, SKREL_ERR_MEMORY);
  }
  return skrel_record(self, SKREL_OK);
}

int skrel_set_port(skrel_t* self, unsigned short port) {
  if (int rc = setter_check(self)) return rc;
  self->port = port;
  return skrel_record(self, SKREL_OK);
}

int skrel_set_public(skrel_t* self, unsigned int make_public) {
  // The range is tested before the state, so a value of 2 on a connected handle gives
  // SKREL_ERR_ARGUMENT and not SKREL_ERR_CONNECTED. skrel_set_format and skrel_set_protocol test
  // in the opposite order.
  if (self == nullptr || make_public > 1) return SKREL_ERR_ARGUMENT;
  if (int rc = setter_check(self)) return rc;
  self->is_public = make_public;
  return skrel_record(self, SKREL_OK);
}

int skrel_set_format(skrel_t* self, unsigned int format) {
  if (int rc = setter_check(self)) return rc;
  // The test relies on MP3 having the highest format number, so a format added after it must move
  // this bound. A negative argument converts to a large unsigned value and is refused too.
  if (format > SKREL_FORMAT_MP3) return skrel_record(self, SKREL_ERR_UNSUPPORTED);
  self->format = format;
  return skrel_record(self, SKREL_OK);
}

int skrel_set_protocol(skrel_t* self, unsigned int protocol) {
  if (int rc = setter_check(self)) return rc;
  // As with the formats, ICY must remain the highest protocol number for this test to hold.
  if (protocol > SKREL_PROTOCOL_ICY) return skrel_record(self, SKREL_ERR_UNSUPPORTED);
  self->protocol = protocol;
  return skrel_record(self, SKREL_OK);
}

int skrel_set_nonblocking(skrel_t* self, unsigned int nonblocking) {
  if (self == nullptr || nonblocking > 1) return SKREL_ERR_ARGUMENT;
  if (int rc = setter_check(self)) return rc;
  self->nonblocking = nonblocking;
  return SKREL_OK;  // success leaves the last error alone
}

int skrel_set_audio_info(skrel_t* self, const char* name, const char* value) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  return skrel_record(self, skrel_dict_set(self->audio_info, name, value));
}

const char* skrel_get_host(const skrel_t* self) { return self != nullptr ? self->host : nullptr; }
const char* skrel_get_password(const skrel_t* self) {
  return self != nullptr ? self->password : nullptr;
}
const char* skrel_get_mount(const skrel_t* self) { return self != nullptr ? self->mount : nullptr; }
const char* skrel_get_name(const skrel_t* self) { return self != nullptr ? self->name : nullptr; }
const char* skrel_get_url(const skrel_t* self) { return self != nullptr ? self->url : nullptr; }
const char* skrel_get_genre(const skrel_t* self) { return self != nullptr ? self->genre : nullptr; }
const char* skrel_get_agent(const skrel_t* self) { return self != nullptr ? self->agent : nullptr; }
const char* skrel_get_user(const skrel_t* self) { return self != nullptr ? self->user : nullptr; }
const char* skrel_get_description(const skrel_t* self) {
  return self != nullptr ? self->description : nullptr;
}
const char* skrel_get_dumpfile(const skrel_t* self) {
  return self != nullptr ? self->dumpfile : nullptr;
}
unsigned short skrel_get_port(const skrel_t* self) {
  // skrel_set_port accepts only an unsigned short, so the cast loses nothing from a port stored
  // there.
  return self != nullptr ? static_cast<unsigned short>(self->port) : 0;
}
unsigned int skrel_get_public(const skrel_t* self) { return self != nullptr ? self->is_public : 0; }
// The 0 given for a null handle is also SKREL_FORMAT_OGG, so the result alone does not tell the
// two apart. The same goes for skrel_get_protocol and SKREL_PROTOCOL_HTTP.
unsigned int skrel_get_format(const skrel_t* self) { return self != nullptr ? self->format : 0; }
unsigned int skrel_get_protocol(const skrel_t* self) {
  return self != nullptr ? self->protocol : 0;
}
unsigned int skrel_get_nonblocking(const skrel_t* self) {
  return self != nullptr ? self->nonblocking : 0;
}
const char* skrel_get_audio_info(const skrel_t* self, const char* name) {
  return self != nullptr ? skrel_dict_get(self->audio_info, name) : nullptr;
}
