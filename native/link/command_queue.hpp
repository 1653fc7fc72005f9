// A pipeline's queued commands (see command_queue.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::link {

enum QueuedCommand : int { kQueueGet, kQueueSet };

// Whether object is a CommandQueue.
bool is_command_queue(PyObject* object) noexcept;
// Queues `command` (get: fields[0] is the key; set: the key and the value)
// when its fields are exactly bytes or ASCII str and the queue was given the
// command's converter: 1; 0: not so, nothing queued; -1: an error is set.
int queue_plain(PyObject* queue, QueuedCommand command, PyObject* const* fields) noexcept;
void make_command_queue_type(PyObject* module);

}  // namespace nivra::link
