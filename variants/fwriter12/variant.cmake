# The build's side of the deliverable fwriter12's settings: the serial back end whose line library it
# links. It must be the SERIAL of variant.h; app/main.cpp does not compile otherwise.
set(FWRITER_SERIAL own_uart)
