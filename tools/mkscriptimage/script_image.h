// Builds a script image: the TLV image the firmware mounts at "/luadb/".
// Used by the mkscriptimage tool and by vexora-sim's --script option.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vx::scriptimage {

constexpr size_t kAreaSize = 512 * 1024; // the script area in flash
constexpr size_t kAreaOffset = 0x300000; // its offset in the 4 MiB flash image
constexpr size_t kNameMax = 31;
constexpr size_t kFileMax = 1024;

struct File {
    std::string name; // as the firmware sees it under "/luadb/"
    std::string data;
};

// The regular files of a directory (not its sub-directories or hidden files),
// sorted by name, or the one file a path names. False with a reason.
bool collect(const std::string &path, std::vector<File> *files, std::string *error);

// Replaces every ".lua" file by a ".luac" one holding its byte code, chunk
// named "@/luadb/NAME" as the firmware would name it. False with the
// compiler's message.
bool compile_lua(std::vector<File> *files, std::string *error);

// The image, or false with a reason: no files, too many, a name that is
// empty or longer than 31 bytes, or an image larger than the script area.
bool build(const std::vector<File> &files, std::string *image, std::string *error, uint16_t version = 1);

} // namespace vx::scriptimage
