// A pipeline's queued commands (see command_queue.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "link/plain_packet.hpp"

namespace nivra::link {

enum PlainCommand : int { kPlainGet, kPlainSet };

// Whether object is a CommandQueue.
bool is_command_queue(PyObject* object) noexcept;
// Queues `command` with its packet's fields (the command's name first) when
// the queue was given the command's converter: 1; 0: it was not, nothing
// queued; -1: an error is set.
int queue_plain(PyObject* queue, PlainCommand command, std::span<const PlainField> fields) noexcept;
void make_command_queue_type(PyObject* module);

}  // namespace nivra::link
