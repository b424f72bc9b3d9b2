/*
 * Draws ImGui's frames through OpenGL 2.1 in the window's own context, which start() makes current
 * and the later calls rely on without selecting it again.
 */
#include "toolkit/draw/renderer.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

namespace toolkit::detail {

struct Renderer::Device {
    GLFWwindow* window = nullptr;
    bool glfw = false;
    bool opengl = false;
    // Undoes start() in reverse order, and only for the backends that did start, so a half-started
    // Device can be destroyed too.
    ~Device() {
        if (opengl) {
            ImGui_ImplOpenGL2_Shutdown();
        }
        if (glfw) {
            ImGui_ImplGlfw_Shutdown();
        }
    }
};

Renderer::Renderer(std::unique_ptr<Device> device) : device_(std::move(device)) {}

Renderer::~Renderer() = default;

void Renderer::hintWindow() {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
}

std::unique_ptr<Renderer> Renderer::start(GLFWwindow* window, std::string& failure) {
    glfwMakeContextCurrent(window);
    // Acts on the current context, so it must follow glfwMakeContextCurrent; 1 makes
    // glfwSwapBuffers wait for a display refresh.
    glfwSwapInterval(1);
    auto device = std::make_unique<Device>();
    device->window = window;
    device->glfw = ImGui_ImplGlfw_InitForOpenGL(window, false);
    // Skipped when the GLFW backend failed, so `opengl` being true implies `glfw` is too.
    device->opengl = device->glfw && ImGui_ImplOpenGL2_Init();
    if (!device->opengl) {
        failure = "OpenGL 2.1: ImGui's backends did not start";
        return nullptr;
    }
    return std::make_unique<Renderer>(std::move(device));
}

void Renderer::fontsChanged() {
    ImGui_ImplOpenGL2_DestroyFontsTexture(); // the next NewFrame uploads the new atlas
}

bool Renderer::newFrame(std::string&) {
    ImGui_ImplOpenGL2_NewFrame();
    return true;
}

Renderer::Shown Renderer::show(std::string&) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(device_->window, &width, &height);
    // The size is read anew for each frame, so a resized window needs no other step.
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(device_->window);
    return Shown::shown;
}

} // namespace toolkit::detail
