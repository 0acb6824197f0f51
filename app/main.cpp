#include "app/info_options.h"
#include "app/shell.h"

int main(int argc, char** argv)
{
    if (answer_info_option(argc, argv))
        return 0;
    return fwriter_main(argc, argv);
}
