#pragma once

namespace velora::VeloraClientMain {

// The program: a development launch hands over to the packaged application, the identity check
// prints its line without any application object, and every other launch runs the event loop.
int main(int argc, char** argv);

}  // namespace velora::VeloraClientMain
