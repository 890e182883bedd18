// Walking option tables, child objects and child classes, and finding options by name.

#include <cstring>

#include "opt_internal.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

using namespace tqopt;

// A row with a null name ends the table. prev must be a row of this object's own table, as the
// next row is found by stepping the pointer.
const TQOption *tq_opt_next(const void *obj, const TQOption *prev)
{
    const TQClass *cls = class_of(obj);
    if (!cls || !cls->option)
        return nullptr;
    const TQOption *o = prev ? prev + 1 : cls->option;
    return o->name ? o : nullptr;
}

void *tq_opt_child_next(void *obj, void *prev)
{
    const TQClass *cls = class_of(obj);
    return cls && cls->child_next ? cls->child_next(obj, prev) : nullptr;
}

// The position is kept in *iter, which the caller sets to null before the first call.
const TQClass *tq_opt_child_class_iterate(const TQClass *parent, void **iter)
{
    return parent && iter && parent->child_class_iterate ? parent->child_class_iterate(iter) : nullptr;
}

namespace {

// The row must carry all bits of opt_flags, so 0 accepts any row. Without a unit, named constants
// are skipped; with one, only constants of that unit match.
bool row_matches(const TQOption *o, const char *name, const char *unit, int opt_flags)
{
    if (std::strcmp(o->name, name) || (o->flags & opt_flags) != opt_flags)
        return false;
    if (!unit)
        return o->type != TQ_OPT_TYPE_CONST;
    return o->type == TQ_OPT_TYPE_CONST && o->unit && !std::strcmp(o->unit, unit);
}

} // namespace

// Searches depth first and returns the first match, so a grandchild's option comes before a
// child's. target_obj receives the object that owns the option, or null in a fake-object search,
// where only classes exist.
const TQOption *tq_opt_find2(void *obj, const char *name, const char *unit, int opt_flags, int search_flags,
                             void **target_obj)
{
    const TQClass *cls = class_of(obj);
    if (!cls || !name)
        return nullptr;
    const TQOption *o;
    // Children first, so that a private option can refine a generic one of the same name.
    if (search_flags & TQ_OPT_SEARCH_CHILDREN) {
        if (search_flags & TQ_OPT_SEARCH_FAKE_OBJ) {
            void *iter = nullptr;
            const TQClass *child;
            while ((child = tq_opt_child_class_iterate(cls, &iter))) {
                // An object starts with a pointer to its class, so the address of a local class
                // pointer can stand for an object in the recursive call.
                const TQClass *fake = child;
                if ((o = tq_opt_find2(&fake, name, unit, opt_flags, search_flags, nullptr))) {
                    if (target_obj)
                        *target_obj = nullptr;
                    return o;
                }
            }
        } else {
            void *child = nullptr;
            // The recursion fills target_obj itself, as the owner may be deeper than this child.
            while ((child = tq_opt_child_next(obj, child)))
                if ((o = tq_opt_find2(child, name, unit, opt_flags, search_flags, target_obj)))
                    return o;
        }
    }
    for (o = tq_opt_next(obj, nullptr); o; o = tq_opt_next(obj, o)) {
        if (row_matches(o, name, unit, opt_flags)) {
            if (target_obj)
                *target_obj = (search_flags & TQ_OPT_SEARCH_FAKE_OBJ) ? nullptr : obj;
            return o;
        }
    }
    return nullptr;
}

const TQOption *tq_opt_find(void *obj, const char *name, const char *unit, int opt_flags, int search_flags)
{
    return tq_opt_find2(obj, name, unit, opt_flags, search_flags, nullptr);
}

namespace tqopt {

// On success both *o and *target are set, and field_of(*target, *o) is the storage.
int lookup(void *obj, const char *name, int search_flags, bool for_writing, const TQOption **o, void **target)
{
    // Fake-object searches are refused because they yield no object whose field could be read or
    // written.
    if (!obj || !name || (search_flags & TQ_OPT_SEARCH_FAKE_OBJ))
        return TQERROR(EINVAL);
    *target = nullptr;
    *o = tq_opt_find2(obj, name, nullptr, 0, search_flags, target);
    if (!*o || !*target)
        return ERRTAG_OPTION_NOT_FOUND;
    if (for_writing && ((*o)->flags & TQ_OPT_FLAG_READONLY)) {
        tq_log(*target, LOG_LEVEL_ERROR, "Option '%s' is read-only\n", name);
        return TQERROR(EINVAL);
    }
    return 0;
}

} // namespace tqopt
