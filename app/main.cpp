#include "app/info_options.h"
#include "app/shell.h"
#include "variant.h"

// The build chose the line library by the deliverable's variant.cmake.
static_assert(VARIANT.LINE_DRIVER == FWRITER_LINKED_LINE_DRIVER,
              "variant.h and variant.cmake name different line drivers for this deliverable");

int main(int argc, char** argv)
{
    if (answer_info_option(argc, argv))
        return 0;
    return fwriter_main(argc, argv);
}
