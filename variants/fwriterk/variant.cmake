# The build's side of the deliverable fwriterk's settings: the line driver whose line library it
# links. It must be the LINE_DRIVER of variant.h; app/main.cpp does not compile otherwise.
set(FWRITER_LINE_DRIVER comm_kit)
