// Memory allocation. Every allocation is subject to the tq_max_alloc ceiling.
#pragma once

#include <cstddef>

void *tq_malloc(size_t size);
void *tq_mallocz(size_t size);
void *tq_calloc(size_t nmemb, size_t size);
void *tq_malloc_array(size_t nmemb, size_t size);
void *tq_realloc(void *ptr, size_t size);
// Reallocates *ptr to nmemb elements; on failure *ptr is kept and ENOMEM returned.
int tq_realloc_array(void *ptr, size_t nmemb, size_t size);
// Makes room in *ptr (an array of `count` elements of `size` bytes, grown only by this
// function) for one more element. The capacity is the smallest power of two not below
// count, so appending n elements costs O(n) copies in all. 0 or ENOMEM (array unchanged).
int tq_grow_array(void *ptr, size_t count, size_t size);
// Makes room in *ptr for `needed` elements of `size` bytes, its capacity kept in *room
// (doubled from 4 as needed): for arrays that empty and refill all the time, whose capacity
// must not follow their count as tq_grow_array's does. 0 or ENOMEM (array and *room kept).
int tq_reserve_array(void *ptr, size_t *room, size_t needed, size_t size);
// Grows *ptr to at least min_size bytes when it is smaller (contents are not kept).
void tq_fast_malloc(void *ptr, unsigned int *size, size_t min_size);
char *tq_strdup(const char *s);
char *tq_strndup(const char *s, size_t len);
void *tq_memdup(const void *p, size_t size);
char *tq_asprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tq_free(void *ptr);
// Frees *(void **)ptr and sets it to null.
void tq_freep(void *ptr);
void tq_max_alloc(size_t max);
// Appends elem to the array *tab_ptr of *nb_ptr pointers. Returns 0 or ENOMEM (array kept).
int tq_dynarray_add_nofree(void *tab_ptr, int *nb_ptr, void *elem);
