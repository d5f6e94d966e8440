/*
 * Prints an answer unchanged as JSON, or in text mode as one line per top-level member, with "ok"
 * for an empty object and the raw string for anything that is not an object. Both paths flush, so
 * a reader on a pipe gets each answer at once.
 */
#include <cjson/cJSON.h>

#include <cstdio>

#include "commands.h"

namespace kelvo_device {

void print_answer(const std::string &json, bool text) {
  if (!text) {
    std::fputs(json.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  cJSON *root = cJSON_Parse(json.c_str());
  if (root == nullptr || !cJSON_IsObject(root)) {
    std::printf("%s\n", json.c_str());
  } else if (root->child == nullptr) {
    std::printf("ok\n");
  } else {
    for (const cJSON *item = root->child; item != nullptr; item = item->next) {
      const char *value = cJSON_GetStringValue(item);
      std::printf("%s: %s\n", item->string, value != nullptr ? value : "");
    }
  }
  cJSON_Delete(root);
  std::fflush(stdout);
}

}  // namespace kelvo_device
