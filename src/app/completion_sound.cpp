/*
 * Plays the end-of-run sound through one QSoundEffect, made on first use and owned by the
 * application object.
 */
#include "app/completion_sound.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace corvane::app {

void PlayCompletionSound() {
    // Checked before the effect is made, so a machine without audio output never creates one.
    if (QMediaDevices::audioOutputs().isEmpty()) return;
    // One effect for the program's life, loaded once.
    static QSoundEffect* effect = [] {
        auto* e = new QSoundEffect(qApp);
        e->setSource(QUrl(QStringLiteral("qrc:/sounds/run-done.wav")));
        e->setVolume(0.6f);
        return e;
    }();
    effect->play();
}

}  // namespace corvane::app
