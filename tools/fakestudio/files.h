// Studio's tools that read files on this computer or fetch links: each reads what it is
// given while it answers and reports what it read (size, SHA-256, permission bits), so
// that a test can tell what Studio saw.
#pragma once

#include "answer.h"

namespace fakestudio {

// store_image (`filePath`): the file's size, digest and mode, and those of its folder.
Value::Object StoreImage(const Value& args);
// upload_image (`imagePaths`): GETs each http://127.0.0.1:PORT/... link over loopback.
Value::Object UploadImage(const Value& args);
// open_cloud_invoke (`method`, `endpoint`, `body`, `scopes`, `files`): reads each files[].path.
Value::Object OpenCloudInvoke(const Value& args);

}  // namespace fakestudio
