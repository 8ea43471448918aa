/*
 * wypackage.h - the application's package information (libwypackage.so.1).
 *
 * Reads package.conf in the working directory once per process: KEY="value"
 * lines in shell-variable form (an `export ` prefix allowed), # comments, an
 * optional UTF-8 byte order mark. Only a regular file of at most 4 KiB is
 * read; anything else is refused with a warning. Thread-safe.
 *
 * On a device the platform's own libwypackage.so.1 replaces this one.
 */
#ifndef WYPACKAGE_H
#define WYPACKAGE_H

#include <glib.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define WYPACKAGE_API __attribute__((visibility("default")))
#else
#define WYPACKAGE_API
#endif

#ifdef __cplusplus
#define WYPACKAGE_NOEXCEPT noexcept
#else
#define WYPACKAGE_NOEXCEPT
#endif

/* Nonzero when key is known, with its value lent in *value (valid for the
 * life of the process) WYPACKAGE_NOEXCEPT; 0 otherwise. */
WYPACKAGE_API gint wy_package_get(const gchar *key, const gchar **value) WYPACKAGE_NOEXCEPT;

G_END_DECLS

#endif /* WYPACKAGE_H */
