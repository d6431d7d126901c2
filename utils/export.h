#pragma once

// Marks a symbol as part of a deliverable's exported interface. Everything else is built with
// hidden visibility, so only what carries an export macro is visible outside its library.
#define QUARNIX_EXPORT __attribute__((visibility("default")))
