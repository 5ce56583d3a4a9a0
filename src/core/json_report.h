// The frame every JSON array report shares: a document with an array at its
// root, filled by the report, written out and kept by the library until the
// report is asked for again.
#pragma once

#include <yyjson.h>

#include <cstdlib>

// Builds the array with fill(doc, arr), which returns false when memory ran
// out, and writes it. The text replaces *buf (freed at the next call of the
// same report); "[]" when it could not be made. fill may refer to strings it
// does not copy: the text is written before the document goes.
template <class F> const char *json_array_report(char **buf, F &&fill) {
    char *text = nullptr;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (doc) {
        yyjson_mut_val *arr = yyjson_mut_arr(doc);
        bool ok = arr != nullptr;
        if (ok) {
            yyjson_mut_doc_set_root(doc, arr);
            ok = fill(doc, arr);
        }
        if (ok) text = yyjson_mut_write(doc, 0, nullptr);
        yyjson_mut_doc_free(doc);
    }
    free(*buf);
    *buf = text;
    return text ? text : "[]";
}
