// The socket a BBS leaves open for a door: whether a descriptor named in a
// drop file is a connected stream socket the door can talk to.
#pragma once

#include <string>

/* door_socket.cpp */

// An empty text when fd is a connected stream socket (TCP, or a Unix
// socket from a local bridge); else one line saying what it is instead.
std::string check_door_socket(int fd);
