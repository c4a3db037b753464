// What the page-layout library (libquillet-layout.so) hands the driver plugin: its functions,
// so that the plugin opens the library, and libqpdf with it, only when a job needs them.
//
// A C interface: the plugin may link its own copy of the C++ runtime while the library uses the
// shared one, so nothing of C++ (a string, an exception, a structure with members of the
// library's making) crosses between them. Whatever the library allocates it also frees (the
// outcome's release), and no exception leaves a function of the table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever the table or its structures change, so that a plugin never calls into another
// build's library.
#define QUILLET_LAYOUT_FUNCTIONS_VERSION 3

// The settings of one layout (as the driver's LayoutSettings, field by field).
typedef struct quillet_layout_settings {
  int32_t paper_code;
  int32_t paper_width;
  int32_t paper_height;
  int32_t orientation;
  int32_t margin_horizontal;
  int32_t margin_vertical;
  int32_t scale_option;
  int32_t scale_percentage;
  int32_t rows;
  int32_t columns;
  int32_t fit_paper_code;
  int32_t fit_paper_width;
  int32_t fit_paper_height;
} quillet_layout_settings;

// What one layout gives back. Filled by the library; the caller reads it, then hands it to the
// table's release_outcome, which frees what the library allocated and clears it.
typedef struct quillet_layout_outcome {
  const char* pdf;  // the laid-out PDF's bytes (null when none are held in memory)
  size_t pdf_size;
  int32_t pages;
  int32_t unchanged;  // nonzero: the output is the input, byte for byte
  const char* error;  // the reason of a failure, NUL-terminated (null on success)
  void* owner;        // the library's own storage behind pdf and error
} quillet_layout_outcome;

typedef struct quillet_layout_functions {
  int32_t version;
  // LayOutPdfFile: 1 on success, 0 on failure with the reason in outcome->error.
  int (*lay_out_pdf_file)(const char* path, const quillet_layout_settings* settings,
                          quillet_layout_outcome* outcome);
  // LayOutPdfFileTo: the same, with the PDF written to `output` (flushed, not closed).
  int (*lay_out_pdf_file_to)(const char* path, const quillet_layout_settings* settings,
                             FILE* output, quillet_layout_outcome* outcome);
  void (*release_outcome)(quillet_layout_outcome* outcome);
} quillet_layout_functions;

// The library's one export: its table of functions, which lives as long as the library.
const quillet_layout_functions* quillet_layout_functions_table(void);

#ifdef __cplusplus
}
#endif

#define QUILLET_LAYOUT_FUNCTIONS_SYMBOL "quillet_layout_functions_table"
