#include "report.h"

#include <cstdio>

#include "work_area.h"

int status_code() { return static_cast<int>(work.status); }

void print_hex(const char *label, int32_t count, const uint8_t *bytes)
{
    // Labels are constant texts without '%'.
    printf(label);
    for (int32_t index = 0; index < count; ++index)
        printf("%x ", static_cast<unsigned>(bytes[index]));
    printf("\n");
}
