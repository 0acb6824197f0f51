#pragma once
// The kinds that the build settings of a deliverable choose between.

enum class SerialBackEnd { own_uart, comm_kit };
enum class Wording { current, older_tu, older_hh };
enum class MenuLines { current, older };
