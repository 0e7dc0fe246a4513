// Open the device, introduce the console, present the access code; at the
// end of a clean run, D_RET and close the device.
#include <cstdio>
#include <cstring>

#include "corvsec.h"
#include "report.h"
#include "steps.h"
#include "wipe.h"
#include "work_area.h"

// The console's own version, V2.1, printed as hexadecimal "21".
constexpr unsigned console_version = 0x21;

void open_device(const run_arguments &args)
{
    OP_DEV(&work.status, args.device_name_length, args.device_name, &work.device_handle,
           work.device_context);
    printf("TEST00: OP_DEV %s  =%d \n", args.device_name, status_code());
}

void introduce_device(const run_arguments &)
{
    D_INTRO(&work.status, work.intro_info, &work.intro_value, work.device_context);
    printf("TEST01:  D_INTRO =%d \n", status_code());
}

void present_access_code(const run_arguments &args)
{
    printf("TEST02: GET_VER =%x \n", console_version);
    const size_t code_length = strlen(args.access_code);
    V_CODE(&work.status, static_cast<int32_t>(code_length), args.access_code, &work.code_result);
    // No later step needs the access code: wipe it from the argument list and
    // the process's command line.
    wipe_access_code(args.access_code, code_length);
    printf("TEST02: V_CODE =%d \n", status_code());
}

void return_device(const run_arguments &) { D_RET(&work.status); }

void close_device(const run_arguments &) { CL_DEV(&work.status, &work.device_handle); }
