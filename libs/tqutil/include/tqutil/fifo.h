// A FIFO of fixed-size elements (pointers, records) that can grow on demand.
#pragma once

#include <cstddef>

struct TQFifo;

#define TQ_FIFO_FLAG_AUTO_GROW 1  // writes grow the buffer instead of failing

// A FIFO for nb_elems elements of elem_size bytes, or null.
TQFifo *tq_fifo_alloc2(size_t nb_elems, size_t elem_size, unsigned flags);
// The most an auto-growing FIFO grows to, in elements (default: unlimited within memory).
void tq_fifo_auto_grow_limit(TQFifo *f, size_t max_elems);
size_t tq_fifo_can_read(const TQFifo *f);
size_t tq_fifo_can_write(const TQFifo *f);
// Adds room for inc more elements. 0, EINVAL or ENOMEM.
int tq_fifo_grow2(TQFifo *f, size_t inc);
// Writes all nb_elems or nothing: ENOSPC when they do not fit (and cannot grow).
int tq_fifo_write(TQFifo *f, const void *buf, size_t nb_elems);
// Reads (removes) exactly nb_elems; EINVAL when fewer are stored.
int tq_fifo_read(TQFifo *f, void *buf, size_t nb_elems);
// Copies nb_elems starting offset elements in, without removing them.
int tq_fifo_peek(const TQFifo *f, void *buf, size_t nb_elems, size_t offset);
void tq_fifo_drain2(TQFifo *f, size_t size);
void tq_fifo_reset2(TQFifo *f);
void tq_fifo_freep2(TQFifo **f);
