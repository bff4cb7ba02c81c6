#include "filetransform.h"

#include "enginelog.h"

namespace binpatch {

// Maps a file-transform result to a bool for the logging entry points; map and write failures log
// the caller's text, a failed transform logs nothing here.
bool ReportFileTransform(FileTransformResult result, const char* notMappedText, const char* notWrittenText)
{
    switch (result) {
    case FileTransformResult::Written:
        return true;
    case FileTransformResult::InputNotMapped:
        return fail(notMappedText);
    case FileTransformResult::TransformFailed:
        return false;
    case FileTransformResult::WriteFailed:
        break;
    }
    return fail(notWrittenText);
}

}  // namespace binpatch
