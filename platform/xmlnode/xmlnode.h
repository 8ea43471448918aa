/*
 * xmlnode.h - XML text into a tree of parsed nodes (libxmlnode.so).
 *
 * The parser expands no DTD and no external entity. It accepts exactly one
 * well-formed element, nested at most XMLNODE_MAX_DEPTH levels deep, which
 * white space, an XML declaration, comments, processing instructions and a
 * document type declaration may surround.
 *
 * On a device the platform's own libxmlnode.so replaces this one.
 */
#ifndef XMLNODE_H
#define XMLNODE_H

#include <glib.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define XMLNODE_API __attribute__((visibility("default")))
#else
#define XMLNODE_API
#endif

#define XMLNODE_MAX_DEPTH 256

typedef struct {
  gchar *name;
  gchar *value;
} XmlNodeAttribute;

/* A parsed element. For "tt:a" the name is "a" and the namespace "tt"; a
 * name that begins with a colon, ":a", has no namespace. */
typedef struct XmlNode {
  struct XmlNode *parent;
  gchar *name;
  gchar *text;        /* character data, NULL when there is none */
  GSList *attributes; /* of XmlNodeAttribute, in document order */
  GSList *children;   /* of XmlNode, in document order */
  gchar *name_space;  /* prefix before the colon, or NULL */
} XmlNode;

/* (transfer full) (nullable): the root element, NULL when text is not one
 * well-formed element. The whole tree is released at once by
 * xmlnode_free_tree; its records and strings must not be freed or replaced
 * one by one. */
XMLNODE_API XmlNode *xmlnode_parse_string(const gchar *text);
XMLNODE_API void xmlnode_free_tree(XmlNode *root);

G_END_DECLS

#endif /* XMLNODE_H */
