// mediahold, the media manager: serves clients on a local socket, keeps one catalogue per show
// directory and has snapshots rendered by its child process, the media generator.

#include "app/media_manager.hpp"

int main() { return mediahold::app::run_media_manager(mediahold::SendLimits{}); }
