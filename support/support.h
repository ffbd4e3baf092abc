#pragma once
// The support library: pools and exit-on-failure allocation, the hash
// table, option parsing, argument vectors and response files, file names
// and character tables, temporary files.
#include "support/alloc.h"
#include "support/argv.h"
#include "support/char_tables.h"
#include "support/chunk_pool.h"
#include "support/filenames.h"
#include "support/hash_table.h"
#include "support/options.h"
#include "support/tempfiles.h"
