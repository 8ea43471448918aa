/*
 * wypackage.h - the application's package information (libwypackage.so.1).
 *
 * Reads package.conf in the working directory once per process: KEY="value"
 * lines in shell-variable form, # comments. Thread-safe.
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
