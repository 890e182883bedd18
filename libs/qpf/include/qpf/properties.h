// Properties: the named values every framework object carries, with reference counting,
// locking and events.
#ifndef KX_QPF_PROPERTIES_H
#define KX_QPF_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qpf_properties_s* qpf_properties;

// Releases a data value when its property is replaced or its object goes away.
typedef void (*qpf_destructor)(void* data);
// Renders a data value as text for serialisations; the text is freed with free(). May be null.
typedef char* (*qpf_serialiser)(void* data, int size);

// New, empty object with one reference held by the caller; null when memory runs out.
qpf_properties qpf_properties_new(void);
// Adds a reference. Returns the new count, 0 for null.
int qpf_properties_inc_ref(qpf_properties self);
// Drops one reference; the last one runs the destructors of the data values and frees the object.
void qpf_properties_close(qpf_properties self);

// The text of a property, or null when it is absent or holds data. The pointer stays valid
// until that property is set again or the object goes away.
const char* qpf_properties_get(qpf_properties self, const char* name);
// Numeric reading of the text (strtol/strtod rules: leading digits, 0 for none or absence).
int qpf_properties_get_int(qpf_properties self, const char* name);
double qpf_properties_get_double(qpf_properties self, const char* name);
// The data value of a property, or null; *size gets its size when size is not null.
void* qpf_properties_get_data(qpf_properties self, const char* name, int* size);

// Setters return 0, or a negative error (EINVAL for a null object or name). Setting a value
// replaces the old one, running the destructor of replaced data. A null value removes the text.
int qpf_properties_set(qpf_properties self, const char* name, const char* value);
int qpf_properties_set_int(qpf_properties self, const char* name, int value);
int qpf_properties_set_double(qpf_properties self, const char* name, double value);
// Stores data; the object owns it from now on when destructor is not null.
int qpf_properties_set_data(qpf_properties self, const char* name, void* value, int size,
                            qpf_destructor destructor, qpf_serialiser serialiser);
// Sets a nested properties object (the object takes over the caller's reference); nested
// objects appear in the YAML serialisation.
int qpf_properties_set_properties(qpf_properties self, const char* name, qpf_properties child);
// Convenience destructor for data values that are properties objects.
void qpf_properties_close_data(void* properties);

// Parses "name=value" (the value may be empty) and sets it; EINVAL without "=".
int qpf_properties_parse(qpf_properties self, const char* text);
// Copies every text property of src into dest. Returns the number copied.
int qpf_properties_inherit(qpf_properties dest, qpf_properties src);

// Iteration in insertion order. Names and values follow the lifetime rule of get.
int qpf_properties_count(qpf_properties self);
const char* qpf_properties_get_name(qpf_properties self, int index);
const char* qpf_properties_get_value(qpf_properties self, int index);
// The nested properties object at an index or name, or null.
qpf_properties qpf_properties_get_properties_at(qpf_properties self, int index);
qpf_properties qpf_properties_get_properties(qpf_properties self, const char* name);

// YAML text of the object ("---", "key: value" lines, nested objects indented by two blanks,
// objects keyed "0", "1", ... as "- item" lists, "..."). The caller frees it with free().
char* qpf_properties_serialise_yaml(qpf_properties self);

// Events: listeners run on the thread that fires.
typedef struct qpf_event_s* qpf_event;
typedef struct qpf_event_data {
    int kind; // 0 none, 1 int, 2 pointer
    int value;
    void* pointer;
} qpf_event_data;
typedef void (*qpf_listener)(void* source, void* listener_object, qpf_event_data data);

qpf_event_data qpf_event_data_none(void);
qpf_event_data qpf_event_data_from_int(int value);
int qpf_event_data_to_int(qpf_event_data data);

// Registers a listener of the event `name` fired on source; the handle lives as long as the
// source. Null on a null source, name or function.
qpf_event qpf_events_listen(qpf_properties source, void* listener_object, const char* name,
                            qpf_listener function);
// Stops a listener from being called again.
void qpf_events_disconnect(qpf_event event);
// Calls every listener of `name`. Returns the number called (0 for a null source).
int qpf_events_fire(qpf_properties source, const char* name, qpf_event_data data);

#ifdef __cplusplus
}
#endif

#endif
