// Properties objects: named texts and data values behind one lock per object.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "qpf_internal.h"

namespace {

// Stores named entries that hold either a text or a data pointer, in insertion order, in
// reference-counted objects. Each setter ends in set_text or set_data_entry, which find or add the
// entry under the object's lock, detach its old data, store the new value and release the old data
// after unlocking. Getters take the same lock and hand out pointers into the object, not copies.
// Closing the last reference either calls the object's destroy hook or clears and deletes it.
PropertyEntry* find_entry(qpf_properties_s* self, const char* name)
{
    // The caller holds self->lock, here and in find_or_add, because another thread's push_back may
    // move the vector's storage.
    for (auto& e : self->entries)
        if (e->name == name)
            return e.get();
    return nullptr;
}

PropertyEntry* find_or_add(qpf_properties_s* self, const char* name)
{
    if (PropertyEntry* e = find_entry(self, name))
        return e;
    // New entries go to the end, so the indexes of existing ones stay valid for the lookups by
    // index.
    self->entries.push_back(std::make_unique<PropertyEntry>());
    self->entries.back()->name = name;
    return self->entries.back().get();
}

// The old data value of an entry, detached so its destructor runs outside the lock.
struct DetachedData {
    void* data = nullptr;
    qpf_destructor destructor = nullptr;
    bool nested = false;
    void release()
    {
        // Tested first because a nested child is stored without a destructor: the object gives its
        // reference back instead.
        if (nested)
            qpf_properties_close(static_cast<qpf_properties>(data));
        else if (data && destructor)
            destructor(data);
    }
};

DetachedData detach_data(PropertyEntry* e)
{
    // Copies the old pointers before the fields are reset, so the entry no longer refers to data
    // that is about to be freed.
    DetachedData old{e->data, e->destructor, e->nested};
    e->data = nullptr;
    e->destructor = nullptr;
    e->serialiser = nullptr;
    e->nested = false;
    e->size = 0;
    return old;
}

int set_text(qpf_properties_s* self, const char* name, const char* value)
{
    if (!self || !name)
        return -EINVAL;
    // Declared outside the locked block so that it outlives the guard. A destructor that used this
    // object under the lock would block forever, as std::mutex is not recursive.
    DetachedData old;
    {
        std::lock_guard<std::mutex> guard(self->lock);
        PropertyEntry* e = find_or_add(self, name);
        old = detach_data(e);
        // A null value keeps the entry, which still counts and keeps its index, but its text reads
        // as unset.
        e->has_text = value != nullptr;
        e->text = value ? value : "";
    }
    old.release();
    // Runs for a null value as well. The hook may read the property back, since the lock is free
    // by now.
    if (self->on_set)
        self->on_set(self, name);
    return 0;
}

int set_data_entry(qpf_properties_s* self, const char* name, void* value, int size,
                   qpf_destructor destructor, qpf_serialiser serialiser, bool nested)
{
    // On this error nothing has been stored, and value still belongs to the caller.
    if (!self || !name)
        return -EINVAL;
    DetachedData old;
    {
        std::lock_guard<std::mutex> guard(self->lock);
        PropertyEntry* e = find_or_add(self, name);
        old = detach_data(e);
        // An entry holds text or data, not both, so storing data makes the text getters see it as
        // unset.
        e->has_text = false;
        e->text.clear();
        e->data = value;
        e->size = size;
        e->destructor = destructor;
        e->serialiser = serialiser;
        // A null child is not marked as nested, so release never has to close a null one.
        e->nested = nested && value;
    }
    old.release();
    // Unlike set_text, this does not call on_set.
    return 0;
}

} // namespace

void properties_clear(qpf_properties_s* self)
{
    std::vector<std::unique_ptr<PropertyEntry>> entries;
    {
        std::lock_guard<std::mutex> guard(self->lock);
        // Moves the entries out under the lock, so the destructors below can run without it and
        // find the object already empty.
        entries.swap(self->entries);
        self->listeners.clear();
    }
    for (auto& e : entries)
        detach_data(e.get()).release();
}

extern "C" {

qpf_properties qpf_properties_new(void)
{
    // The new object starts with one reference, owned by the caller. Failed allocation gives null,
    // which the functions below accept and treat as an empty or invalid object.
    return new (std::nothrow) qpf_properties_s();
}

int qpf_properties_inc_ref(qpf_properties self)
{
    return self ? ++self->refs : 0;
}

void qpf_properties_close(qpf_properties self)
{
    if (!self || --self->refs > 0)
        return;
    // Larger structures derive from qpf_properties_s, which has no virtual destructor, so deleting
    // one through this type would be undefined. Their hook has to free the whole object, entries
    // included.
    if (self->destroy) {
        self->destroy(self);
        return;
    }
    properties_clear(self);
    delete self;
}

// Takes void* so that it can serve as the destructor of a data entry that holds a properties
// object.
void qpf_properties_close_data(void* properties)
{
    qpf_properties_close(static_cast<qpf_properties>(properties));
}

// The text stays owned by the entry: the pointer holds until this property is set again or the
// object is cleared, so copy it to keep it longer.
const char* qpf_properties_get(qpf_properties self, const char* name)
{
    if (!self || !name)
        return nullptr;
    std::lock_guard<std::mutex> guard(self->lock);
    PropertyEntry* e = find_entry(self, name);
    return e && e->has_text ? e->text.c_str() : nullptr;
}

// Parses the stored text at each call: "0x1F" gives 31, "25 fps" gives 25, and "abc", a data entry
// or a missing name gives 0.
int qpf_properties_get_int(qpf_properties self, const char* name)
{
    if (!self || !name)
        return 0;
    std::lock_guard<std::mutex> guard(self->lock);
    PropertyEntry* e = find_entry(self, name);
    if (!e || !e->has_text)
        return 0;
    // Hexadecimal texts are accepted as well, the rest reads as decimal with leading digits.
    return int(strtol(e->text.c_str(), nullptr, e->text.rfind("0x", 0) == 0 ? 16 : 10));
}

double qpf_properties_get_double(qpf_properties self, const char* name)
{
    if (!self || !name)
        return 0;
    std::lock_guard<std::mutex> guard(self->lock);
    PropertyEntry* e = find_entry(self, name);
    return e && e->has_text ? strtod(e->text.c_str(), nullptr) : 0.0;
}

void* qpf_properties_get_data(qpf_properties self, const char* name, int* size)
{
    // Set before the checks, so the caller finds a defined size on each early return.
    if (size)
        *size = 0;
    if (!self || !name)
        return nullptr;
    std::lock_guard<std::mutex> guard(self->lock);
    PropertyEntry* e = find_entry(self, name);
    if (!e)
        return nullptr;
    if (size)
        *size = e->size;
    // The object keeps ownership of the data. A nested child comes back here too, with size 0.
    return e->data;
}

int qpf_properties_set(qpf_properties self, const char* name, const char* value)
{
    return set_text(self, name, value);
}

int qpf_properties_set_int(qpf_properties self, const char* name, int value)
{
    return set_text(self, name, std::to_string(value).c_str());
}

int qpf_properties_set_double(qpf_properties self, const char* name, double value)
{
    char text[64];
    // One byte is held back for the terminator, which to_chars does not write. The text is the
    // shortest that reads back as the same value.
    auto res = std::to_chars(text, text + sizeof(text) - 1, value);
    *res.ptr = '\0';
    return set_text(self, name, text);
}

int qpf_properties_set_data(qpf_properties self, const char* name, void* value, int size,
                            qpf_destructor destructor, qpf_serialiser serialiser)
{
    return set_data_entry(self, name, value, size, destructor, serialiser, false);
}

int qpf_properties_set_properties(qpf_properties self, const char* name, qpf_properties child)
{
    int ret = set_data_entry(self, name, child, 0, nullptr, nullptr, true);
    // The child's reference is taken even on failure, so callers never close it after this call.
    if (ret < 0)
        qpf_properties_close(child);
    return ret;
}

int qpf_properties_parse(qpf_properties self, const char* text)
{
    if (!self || !text)
        return -EINVAL;
    // Splits at the first '=', so "a=b=c" sets "a" to "b=c". A text with no '=' or with an empty
    // name is refused.
    const char* eq = strchr(text, '=');
    if (!eq || eq == text)
        return -EINVAL;
    std::string name(text, eq);
    // A value in double quotes keeps its blanks; the quotes go.
    std::string value(eq + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return set_text(self, name.c_str(), value.c_str());
}

int qpf_properties_inherit(qpf_properties dest, qpf_properties src)
{
    if (!dest || !src || dest == src)
        return 0;
    // The texts are copied first, so the two locks are never held together and two objects
    // inheriting from each other cannot deadlock. Data and nested entries are not inherited.
    std::vector<std::pair<std::string, std::string>> texts;
    {
        std::lock_guard<std::mutex> guard(src->lock);
        for (auto& e : src->entries)
            if (e->has_text)
                texts.emplace_back(e->name, e->text);
    }
    for (auto& [name, value] : texts)
        set_text(dest, name.c_str(), value.c_str());
    // Counts the texts copied, including those that replaced a value dest already had.
    return int(texts.size());
}

int qpf_properties_count(qpf_properties self)
{
    if (!self)
        return 0;
    std::lock_guard<std::mutex> guard(self->lock);
    return int(self->entries.size());
}

const char* qpf_properties_get_name(qpf_properties self, int index)
{
    if (!self)
        return nullptr;
    std::lock_guard<std::mutex> guard(self->lock);
    if (index < 0 || size_t(index) >= self->entries.size())
        return nullptr;
    return self->entries[size_t(index)]->name.c_str();
}

const char* qpf_properties_get_value(qpf_properties self, int index)
{
    if (!self)
        return nullptr;
    std::lock_guard<std::mutex> guard(self->lock);
    if (index < 0 || size_t(index) >= self->entries.size())
        return nullptr;
    PropertyEntry* e = self->entries[size_t(index)].get();
    // Null means an index out of range or an entry without text, so qpf_properties_get_name is
    // needed to tell them apart.
    return e->has_text ? e->text.c_str() : nullptr;
}

qpf_properties qpf_properties_get_properties_at(qpf_properties self, int index)
{
    if (!self)
        return nullptr;
    std::lock_guard<std::mutex> guard(self->lock);
    if (index < 0 || size_t(index) >= self->entries.size())
        return nullptr;
    PropertyEntry* e = self->entries[size_t(index)].get();
    // A borrowed pointer: no reference is added, so the caller must not close it without taking
    // one first.
    return e->nested ? static_cast<qpf_properties>(e->data) : nullptr;
}

qpf_properties qpf_properties_get_properties(qpf_properties self, const char* name)
{
    if (!self || !name)
        return nullptr;
    std::lock_guard<std::mutex> guard(self->lock);
    PropertyEntry* e = find_entry(self, name);
    return e && e->nested ? static_cast<qpf_properties>(e->data) : nullptr;
}

} // extern "C"
