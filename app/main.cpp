#include "app/shell.h"

int main(int argc, char** argv)
{
    return fwriter_main(argc, argv);
}
