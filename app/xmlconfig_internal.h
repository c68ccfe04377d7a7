/* The steps of the configuration file reader.  Never included from outside
 * app/xmlconfig.cc (tests and fuzz harnesses excepted). */
#ifndef BRAMLO_APP_XMLCONFIG_INTERNAL_H
#define BRAMLO_APP_XMLCONFIG_INTERNAL_H

#include <libxml/tree.h>

#include "app/config.h"
#include "app/xmlconfig.h"

/* Loads path into config: 1 when the document was read and applied, 0 with the
 * error text set (nothing of the file applied then). */
int bramlo_xml_parse_file(bramlo_config_t* config, const char* path);
int bramlo_xml_parse_config(const char* path, bramlo_config_t* config);

/* Section readers; node is the section's first child. */
void bramlo_xml_parse_stream(xmlDocPtr doc, xmlNodePtr node, bramlo_stream_t* stream);
void bramlo_xml_parse_server(xmlDocPtr doc, xmlNodePtr node, bramlo_stream_t* stream);
void bramlo_xml_parse_playlist(xmlDocPtr doc, xmlNodePtr node, bramlo_config_t* config);
void bramlo_xml_parse_execution(xmlDocPtr doc, xmlNodePtr node, bramlo_config_t* config);

/* The element's text (text and CDATA children, entities replaced) as a new
 * string that the caller releases with bramlo_util_free, or NULL when it has
 * none. */
char* bramlo_xml_node_value(xmlDocPtr doc, xmlNodePtr node);

#endif
