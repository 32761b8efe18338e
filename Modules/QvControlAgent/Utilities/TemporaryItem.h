#pragma once
// Creates a uniquely named item (the one use: a directory made by mkdtemp) from a name template.

#include <string>
#include <string_view>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

// `function` gets the writable path `directory`/`format` (the template ends in a run of X characters,
// which it replaces in place) and answers it, or null with errno set. The result is the created path;
// a failure is a SystemError with that errno, function "temporaryItem(in:format:function:)" and detail
// "Creating temporary item".
Result<std::string> temporaryItem(std::string_view directory, std::string_view format, char* (*function)(char*));

// mkdtemp for a template whose run of X characters may be longer than six: the C library replaces only
// the last six, so the others are replaced here with random letters and digits first (the directory
// name then keeps no X of its template). Mode 0700; null with errno set on failure.
char* makeTemporaryDirectory(char* pathTemplate);

}  // namespace QvControlAgent
