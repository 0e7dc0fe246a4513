#include "report.h"

#include <cstdio>

#include "work_area.h"

int status_code() { return static_cast<int>(work.status); }

void print_hex(const char *label, int32_t count, const uint8_t *bytes)
{
    // The label goes out through "%s": the same bytes as the label used as
    // the format (labels contain no '%'), and no format taken from data.
    printf("%s", label);
    for (int32_t index = 0; index < count; ++index)
        printf("%x ", static_cast<unsigned>(bytes[index]));
    printf("\n");
}
