// Binding the sibling modules at load: the interface type, the reply reader
// types with their layouts and native method tables, and wrap_response.
#pragma once

namespace nivra::connection {

// Imports and checks the siblings; keeps Reader and wrap_response in the
// module state. Throws PythonError for the first failing check.
void bind_sibling_modules();

}  // namespace nivra::connection
