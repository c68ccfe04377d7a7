#ifndef BRAMLO_SUPPORT_RESOLVER_H
#define BRAMLO_SUPPORT_RESOLVER_H

/* Host names to dotted IPv4 text and back.  The platform's lookups answer in
 * storage shared by all threads, so every lookup and the copying of its answer
 * run under one module-wide mutex; a text that already is a dotted address is
 * copied without a lookup and without the lock.  Results go into the
 * caller's buffer of len bytes (len >= 1): cut to len - 1 characters and
 * always terminated at the buffer's last byte. */

/* Creates the lock (once; a repeated call does nothing).  Call before any
 * thread that looks names up is started. */
void resolver_init(void);

/* Destroys the lock when it exists; otherwise does nothing. */
void resolver_shutdown(void);

/* Non-zero when inet_aton accepts the text as an IPv4 address. */
int resolver_is_ip(const char* text);

/* buf holding the dotted address of name, or null (buf untouched) when the
 * name cannot be resolved or its answer holds no address. */
char* resolver_ip_of(const char* name, char* buf, int len);

/* buf holding the host name of the dotted address ip, or null.  A text that
 * is not a dotted address is taken to be a name already and copied. */
char* resolver_name_of(const char* ip, char* buf, int len);

#endif
