#ifndef BRAMLO_SUPPORT_RESOLVER_H
#define BRAMLO_SUPPORT_RESOLVER_H

/* Host names to dotted IPv4 text and back.  The platform's lookups answer in
 * storage shared by all threads, so every lookup and the copying of its answer
 * run under one module-wide mutex; a text that already is a dotted address is
 * copied without a lookup and without the lock.  Results go into the
 * caller's buffer of len bytes (len >= 1): cut to len - 1 characters and
 * always terminated at the buffer's last byte. */

struct hostent;
struct in_addr;

/* Mark the start and the end of the module's use.  The lock itself is
 * initialised statically and never destroyed, because a metadata thread may
 * still be inside a lookup when the program shuts down; repeated calls of
 * either are harmless. */
void resolver_init(void);
void resolver_shutdown(void);

/* 1 with *address set when the answer's first address is an IPv4 address
 * (family AF_INET, 4 bytes long); 0 for anything else (no answer, another
 * family or length, no address), which counts as no answer. */
int resolver_first_ipv4(const struct hostent* answer, struct in_addr* address);

/* Non-zero when inet_aton accepts the text as an IPv4 address. */
int resolver_is_ip(const char* text);

/* buf holding the dotted address of name, or null (buf untouched) when the
 * name cannot be resolved or its answer holds no IPv4 address first. */
char* resolver_ip_of(const char* name, char* buf, int len);

/* buf holding the host name of the dotted address ip, or null.  A text that
 * is not a dotted address is taken to be a name already and copied. */
char* resolver_name_of(const char* ip, char* buf, int len);

#endif
