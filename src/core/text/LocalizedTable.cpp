/*
 * Holds the interface texts as constant rows of key, English text and Arabic text, and lends them
 * out as a read-only view from which L fills its two dictionaries. The array's size is written
 * out, so it must change with the rows: one too many does not compile, and one too few leaves a
 * default entry at the end. Keys must be unique, because L keeps the first of two equal ones. Long
 * texts are split into neighbouring literals that the compiler joins with nothing between them, so
 * the space between words must stand inside one of the pieces.
 */
#include "core/text/LocalizedTable.h"

#include <array>

namespace korvu {

namespace {

// Placeholders are "%@" only, in the same order in both languages. The product's name is
// "Korvu" in English and "كورفو" in Arabic; key names and the names Google and Microsoft stay
// in Latin letters.
constexpr std::array<LocalizedEntry, 122> table{{
    {"bar.idle", "Korvu", "كورفو"},
    {"bar.meetingDetected", "Meeting detected", "تم رصد اجتماع"},
    {"bar.listening", "Listening", "جارٍ الاستماع"},
    {"bar.connecting", "Connecting", "جارٍ الاتصال"},
    {"bar.recordFailed", "Recording could not start", "تعذّر بدء التسجيل"},
    {"bar.recording", "Recording", "جارٍ التسجيل"},
    {"bar.discardConfirm", "Discard? Click again", "حذف؟ انقر مرة أخرى"},
    {"bar.dictate.label", "Dictate", "إملاء"},
    {"bar.dictate.tooltip", "Dictate. Hold %@ anywhere.", "إملاء. اضغط مطوّلًا على %@ في أي مكان."},
    {"bar.dictate.hint", "Dictate (or hold %@)", "إملاء (أو اضغط مطوّلًا على %@)"},
    {"bar.dictate.tooltip.toggle", "Dictate. Press %@ anywhere, and again to stop.",
     "إملاء. اضغط %@ في أي مكان، ومرة أخرى للإيقاف."},
    {"bar.dictate.hint.toggle", "Dictate (or press %@)", "إملاء (أو اضغط %@)"},
    {"bar.record.label", "Record meeting", "تسجيل الاجتماع"},
    {"bar.record.tooltip", "Record this meeting", "تسجيل هذا الاجتماع"},
    {"bar.record.hint", "Record meeting", "تسجيل الاجتماع"},
    {"bar.record.suggestedHint", "Record this meeting", "تسجيل هذا الاجتماع"},
    {"bar.record.now", "Record", "تسجيل"},
    {"bar.record.titleTooltip", "Record: %@", "تسجيل: %@"},
    {"bar.open.label", "Open Korvu", "فتح كورفو"},
    {"bar.discard.label", "Discard", "حذف"},
    {"bar.finish.label", "Finish", "إنهاء"},
    {"bar.recording.discard.tooltip", "Discard this recording", "حذف هذا التسجيل"},
    {"bar.recording.discard.label", "Discard recording", "حذف التسجيل"},
    {"bar.recording.finish.tooltip", "Finish and prepare notes", "إنهاء وتجهيز الملاحظات"},
    {"bar.recording.finish.label", "Finish recording", "إنهاء التسجيل"},
    {"bar.dictating.discard.tooltip", "Discard this dictation", "حذف هذا الإملاء"},
    {"bar.dictating.discard.label", "Discard dictation", "حذف الإملاء"},
    {"bar.dictating.finish.tooltip", "Finish and type the text", "إنهاء وكتابة النص"},
    {"bar.dictating.finish.label", "Finish dictation", "إنهاء الإملاء"},
    {"dictation.microphone",
     "Microphone access is needed for dictation. Check that the sound server (PipeWire or "
     "PulseAudio) is running and that a microphone is connected and not muted.",
     "يلزم الوصول إلى الميكروفون للإملاء. تأكد من أن خادم الصوت (PipeWire أو PulseAudio) يعمل "
     "وأن الميكروفون موصول وغير مكتوم."},
    {"shortcut.refused",
     "Another app already holds %@, so the desktop did not give it to Korvu. Choose different keys "
     "in "
     "Settings.",
     "تطبيق آخر يحتفظ بـ %@، فلم يمنحه سطح المكتب لكورفو. اختر مفاتيح مختلفة في الإعدادات."},
    {"dictation.startFailed", "Dictation could not start. Try again in a moment.",
     "تعذّر بدء الإملاء. حاول مرة أخرى بعد قليل."},
    {"dictation.startOffline",
     "Dictation could not start because Korvu cannot connect. Check your internet connection and "
     "try again.",
     "تعذّر بدء الإملاء لأن كورفو لا يستطيع الاتصال. تحقّق من اتصالك بالإنترنت ثم حاول مرة "
     "أخرى."},
    {"dictation.microphoneFailed",
     "Dictation could not start because the microphone did not respond. Choose another "
     "microphone in Settings and try again.",
     "تعذّر بدء الإملاء لأن الميكروفون لم يستجب. اختر ميكروفونًا آخر في الإعدادات ثم حاول مرة "
     "أخرى."},
    {"dictation.failed",
     "Your speech could not be turned into text, so nothing was typed. Try again in a moment.",
     "تعذّر تحويل كلامك إلى نص، فلم يُكتب شيء. حاول مرة أخرى بعد قليل."},
    {"dictation.offline",
     "Korvu lost its connection, so nothing was typed. Check your internet connection and try "
     "again.",
     "انقطع اتصال كورفو، فلم يُكتب شيء. تحقّق من اتصالك بالإنترنت ثم حاول مرة أخرى."},
    {"dictation.cutShort",
     "Dictation was cut short, so only the first part of what you said was typed. Dictate the "
     "rest again.",
     "انقطع الإملاء قبل اكتماله، فلم يُكتب إلا الجزء الأول مما قلته. أملِ الباقي مرة أخرى."},
    {"dictation.discarded", "Dictation discarded.", "تم حذف الإملاء."},
    {"dictation.silent", "Nothing was heard, so nothing was typed.",
     "لم يُسمع أي صوت، فلم يُكتب شيء."},
    {"dictation.preparing", "Preparing your text.", "جارٍ تجهيز نصك."},
    {"dictation.oneMinuteLeft", "One minute left. Dictation ends at 20 minutes.",
     "بقيت دقيقة واحدة. ينتهي الإملاء عند 20 دقيقة."},
    {"dictation.limitReached", "Dictation reached 20 minutes, so it ended.",
     "بلغ الإملاء 20 دقيقة فانتهى."},
    {"dictation.ready", "%@ ready. Press %@ to paste them where your cursor is.",
     "%@ جاهزة. اضغط %@ للصقها حيث يقف المؤشر."},
    {"dictation.nothingToPaste", "Nothing to paste yet. Dictate something first.",
     "لا يوجد شيء للصقه بعد. أملِ شيئًا أولًا."},
    {"dictation.copiedForPaste",
     "Copied. Press Ctrl + V to paste, or turn on accessibility in your desktop's settings to "
     "let Korvu paste automatically.",
     "تم النسخ. اضغط Ctrl + V للصق، أو فعّل إمكانية الوصول في إعدادات سطح المكتب ليلصق كورفو "
     "تلقائيًا."},
    {"dictation.savedOffline",
     "Can't reach Korvu. Keep talking, your words are saved on this computer.",
     "تعذّر الوصول إلى كورفو. تابع الكلام، فكلماتك محفوظة على هذا الكمبيوتر."},
    {"dictation.copyFull",
     "This computer has no room to save more of this dictation. Release to keep what was saved so "
     "far.",
     "لا توجد مساحة على هذا الكمبيوتر لحفظ المزيد من هذا الإملاء. أفلت المفتاح للاحتفاظ بما "
     "حُفظ حتى الآن."},
    {"dictation.retry", "Try again", "حاول مرة أخرى"},
    {"dictation.reaching", "Trying to reach Korvu…", "نحاول الوصول إلى كورفو…"},
    {"dictation.gettingText", "Reached Korvu. Getting your text, %@.",
     "وصلنا إلى كورفو. جارٍ تجهيز النص، %@."},
    {"dictation.retryRefused",
     "Korvu couldn't turn that dictation into text this time. It's still saved on this computer.",
     "تعذّر على كورفو تحويل ذلك الإملاء إلى نص هذه المرة. لا يزال محفوظًا على هذا الكمبيوتر."},
    {"dictation.tryFromApp",
     "Korvu still can't be reached. Your dictation is safe on this computer, and Korvu keeps "
     "trying on "
     "its own. You can also try again from the Dictation page in a little while.",
     "ما زال الوصول إلى كورفو متعذّرًا. إملاؤك في أمان على هذا الجهاز، وكورفو يواصل المحاولة "
     "بنفسه. يمكنك أيضًا المحاولة من صفحة الإملاء بعد قليل."},
    {"dictation.openDictation", "Open Dictation", "فتح الإملاء"},
    {"dictation.retrying", "Couldn't get the text yet. Trying again, %@.",
     "لم يصل النص بعد. نحاول مرة أخرى، %@."},
    {"dictation.recovered", "Got it.", "تم استلام النص."},
    {"dictation.stillWaiting",
     "Still can't reach Korvu. Your dictation is saved on this computer and will be ready once the "
     "connection is back.",
     "ما زال الوصول إلى كورفو متعذّرًا. إملاؤك محفوظ على هذا الجهاز وسيجهز نصه عند عودة "
     "الاتصال."},
    {"dictation.recoveryPaused",
     "Korvu couldn't turn that dictation into text. It's saved on the Dictation page for 7 days.",
     "تعذّر على كورفو تحويل ذلك الإملاء إلى نص. تجده محفوظًا في صفحة الإملاء لمدة 7 أيام."},
    {"capture.limitSoon", "Ten minutes left. Recordings end at three hours.",
     "بقيت عشر دقائق. ينتهي التسجيل عند ثلاث ساعات."},
    {"capture.microphoneLost",
     "Your microphone is not reaching the recording. Pick another one in Settings.",
     "صوت الميكروفون لا يصل إلى التسجيل. اختر ميكروفونًا آخر في الإعدادات."},
    {"capture.limitReached",
     "Three hours reached, so the recording ended. Your notes are being prepared.",
     "بلغ التسجيل ثلاث ساعات فانتهى. جارٍ تجهيز ملاحظاتك."},
    {"capture.slept",
     "This computer slept while recording. Audio captured before sleep is saved. Stop and review "
     "the "
     "transcript.",
     "دخل هذا الكمبيوتر في وضع السكون أثناء التسجيل. الصوت المسجَّل قبل السكون محفوظ. أوقف "
     "التسجيل وراجع التفريغ النصي."},
    {"capture.connecting", "Connecting your meeting recorder.", "جارٍ تجهيز مسجّل الاجتماع."},
    {"capture.finishing", "Finishing audio upload and preparing your notes.",
     "جارٍ إكمال رفع الصوت وتجهيز ملاحظاتك."},
    {"capture.startFailed",
     "Recording could not start. Try again in a moment. If it keeps happening, quit and reopen "
     "Korvu.",
     "تعذّر بدء التسجيل. حاول مرة أخرى بعد قليل. إذا تكرر ذلك، فأغلق كورفو ثم أعد فتحه."},
    {"capture.startOffline",
     "Recording could not start because Korvu cannot connect. Check your internet connection and "
     "try again.",
     "تعذّر بدء التسجيل لأن كورفو لا يستطيع الاتصال. تحقّق من اتصالك بالإنترنت ثم حاول مرة "
     "أخرى."},
    {"capture.finishFailed", "The recording could not be finished. Try again in a moment.",
     "تعذّر إنهاء التسجيل. حاول مرة أخرى بعد قليل."},
    {"capture.discarding", "Discarding this recording.", "جارٍ حذف هذا التسجيل."},
    {"capture.signIn", "Sign in to record. Open the Korvu window and continue with Google.",
     "سجّل الدخول للتسجيل. افتح نافذة كورفو وتابع بحساب Google."},
    {"capture.discarded", "Recording discarded. Nothing was kept.",
     "تم حذف التسجيل. لم يُحتفظ بشيء."},
    {"capture.discardFailed",
     "The recording was removed from this computer, but Korvu could not delete the meeting. Check "
     "your "
     "internet connection, then delete it from Meetings.",
     "أُزيل التسجيل من هذا الكمبيوتر، لكن تعذّر على كورفو حذف الاجتماع. تحقّق من اتصالك "
     "بالإنترنت، ثم احذفه من صفحة الاجتماعات."},
    {"capture.discardNotRemoved",
     "Korvu could not remove this recording from this computer, so it may still be sent. Delete "
     "the "
     "meeting from Meetings if it appears there.",
     "تعذّر على كورفو إزالة هذا التسجيل من هذا الكمبيوتر، لذا قد يُرسَل. احذف الاجتماع من صفحة "
     "الاجتماعات إذا ظهر فيها."},
    {"capture.microphone",
     "Microphone access is needed. Check that the sound server (PipeWire or PulseAudio) is "
     "running and that a microphone is connected and not muted.",
     "يلزم الوصول إلى الميكروفون. تأكد من أن خادم الصوت (PipeWire أو PulseAudio) يعمل وأن "
     "الميكروفون موصول وغير مكتوم."},
    {"capture.screen",
     "Permission to record your computer's audio is needed. Check that the X display Korvu "
     "runs on is reachable (DISPLAY), then try again.",
     "يلزم إذن تسجيل صوت الكمبيوتر. تأكد من إمكانية الوصول إلى شاشة X التي يعمل عليها كورفو "
     "(DISPLAY)، ثم حاول مرة أخرى."},
    {"capture.noDisplay",
     "Recording could not start because no display is available. Wake or connect a display, "
     "then try again.",
     "تعذّر بدء التسجيل لعدم توفر شاشة. أيقظ شاشة أو وصّلها، ثم حاول مرة أخرى."},
    {"capture.recording",
     "Recording your computer's audio and your microphone. No video is being saved.",
     "جارٍ تسجيل صوت الكمبيوتر والميكروفون. لا يتم حفظ أي فيديو."},
    {"capture.interrupted",
     "Recording stopped unexpectedly. Your audio is saved on this computer, and Korvu will prepare "
     "your notes from it. To keep recording, press Record.",
     "توقف التسجيل على نحو غير متوقع. صوتك محفوظ على هذا الكمبيوتر، وسيجهّز كورفو ملاحظاتك منه. "
     "لمواصلة التسجيل، اضغط «تسجيل»."},
    {"capture.ready", "Ready to record.", "جاهز للتسجيل."},
    {"capture.readyInitial", "Ready to record your microphone and your computer's audio.",
     "جاهز لتسجيل الميكروفون وصوت الكمبيوتر."},
    {"capture.removed", "The recording has been removed from this computer.",
     "تمت إزالة التسجيل من هذا الكمبيوتر."},
    {"capture.offline",
     "Korvu cannot connect right now. Your recordings are safe on this computer, and Korvu will "
     "keep "
     "trying. Check your internet connection.",
     "يتعذّر على كورفو الاتصال الآن. تسجيلاتك في أمان على هذا الكمبيوتر، وسيواصل كورفو "
     "المحاولة. تحقّق من اتصالك بالإنترنت."},
    {"capture.recovering", "Recovering saved audio. You do not need to record again.",
     "جارٍ استرداد الصوت المحفوظ. لا حاجة إلى التسجيل مرة أخرى."},
    {"capture.recovered", "Saved audio recovered. Your meeting notes are being prepared.",
     "تم استرداد الصوت المحفوظ. جارٍ تجهيز ملاحظات اجتماعك."},
    {"capture.recoveryRetry",
     "Your audio is saved on this computer. Korvu could not prepare your notes yet and will keep "
     "trying on its own.",
     "صوتك محفوظ على هذا الكمبيوتر. لم يتمكن كورفو من تجهيز ملاحظاتك بعد، وسيواصل المحاولة "
     "تلقائيًا."},
    {"capture.notRecordingHere",
     "This meeting is not being recorded on this computer. Finish it on the computer that is "
     "recording it.",
     "لا يُسجَّل هذا الاجتماع على هذا الكمبيوتر. أنهِه على الكمبيوتر الذي يسجّله."},
    {"capture.saved", "Audio saved. Your notes will appear in the meeting workspace.",
     "تم حفظ الصوت. ستظهر ملاحظاتك في مساحة عمل الاجتماع."},
    {"capture.savedSlept",
     "Audio saved. This computer slept during the recording, so review the transcript for a gap.",
     "تم حفظ الصوت. دخل هذا الكمبيوتر في وضع السكون أثناء التسجيل، لذا راجع التفريغ النصي بحثًا "
     "عن فجوة."},
    {"capture.storage",
     "Korvu cannot save recordings on this computer. Free up disk space, then quit and reopen "
     "Korvu.",
     "يتعذّر على كورفو حفظ التسجيلات على هذا الكمبيوتر. حرّر مساحة على القرص، ثم أغلق كورفو "
     "وأعد فتحه."},
    {"capture.removeFailed",
     "A recording's audio could not be removed from this computer. Korvu will keep trying. If this "
     "keeps happening, quit and reopen Korvu.",
     "تعذّرت إزالة صوت أحد التسجيلات من هذا الكمبيوتر. سيواصل كورفو المحاولة. إذا تكرر ذلك، "
     "فأغلق كورفو ثم أعد فتحه."},
    {"capture.saveFailed",
     "Korvu could not save part of this recording. Free up disk space on this computer. If this "
     "keeps "
     "happening, finish the recording and start a new one.",
     "تعذّر على كورفو حفظ جزء من هذا التسجيل. حرّر مساحة على القرص في هذا الكمبيوتر. إذا تكرر ذلك، "
     "فأنهِ التسجيل وابدأ تسجيلًا جديدًا."},
    {"capture.audioGap",
     "A moment of audio could not be recorded, so your notes may have a short gap. Recording "
     "continues.",
     "تعذّر تسجيل لحظة من الصوت، لذا قد تتضمن ملاحظاتك فجوة قصيرة. التسجيل مستمر."},
    {"workspace.offline.title", "Korvu cannot connect right now", "يتعذّر على كورفو الاتصال الآن"},
    {"workspace.offline.body", "Check your internet connection. Korvu keeps trying on its own.",
     "تحقّق من اتصالك بالإنترنت. يواصل كورفو المحاولة تلقائيًا."},
    {"workspace.offline.retry", "Try again", "حاول مرة أخرى"},
    {"bar.join", "Open meeting link", "فتح رابط الاجتماع"},
    {"bar.dismiss", "Dismiss meeting suggestion", "إخفاء اقتراح الاجتماع"},
    {"bar.lastTime", "Notes from last time", "ملاحظات المرة السابقة"},
    {"bar.lastTime.tooltip", "Open this meeting's page in Korvu", "فتح صفحة هذا الاجتماع في كورفو"},
    {"bar.screen.active", "Following: %@", "تتم متابعة: %@"},
    {"bar.screen.selected", "Selected screen", "الشاشة المحددة"},
    {"bar.screen.selecting", "Choose a screen or window", "اختر شاشة أو نافذة"},
    {"bar.screen.follow", "Choose screen to follow", "اختر الشاشة التي تريد متابعتها"},
    {"bar.screen.following", "Following the shared screen. %@ so far",
     "تتم متابعة الشاشة المشتركة. %@ حتى الآن"},
    {"bar.screen.stopHint", "Stop following the screen", "إيقاف متابعة الشاشة"},
    {"bar.screen.diagrams", "Up to 8 diagrams may be sent to AI to be described",
     "قد يُرسَل ما يصل إلى 8 رسومات إلى الذكاء الاصطناعي لوصفها"},
    {"bar.screen.ended", "Screen sharing ended. Still recording audio",
     "انتهت مشاركة الشاشة. لا يزال تسجيل الصوت مستمرًا"},
    {"bar.screen.stopped", "Screen following stopped. Still recording audio",
     "توقفت متابعة الشاشة. لا يزال تسجيل الصوت مستمرًا"},
    {"bar.screen.consent",
     "Choose a screen or window. Korvu saves screenshots for this meeting. OCR is off; AI "
     "descriptions are optional in Settings.",
     "اختر شاشة أو نافذة. يحفظ كورفو لقطات شاشة لهذا الاجتماع. التعرّف الضوئي على النصوص "
     "متوقف؛ وأوصاف الذكاء الاصطناعي اختيارية في الإعدادات."},
    {"bar.screen.consent.follow", "Follow", "متابعة"},
    {"bar.screen.consent.notNow", "Not now", "ليس الآن"},
    {"picker.screens", "Screens", "الشاشات"},
    {"picker.windows", "Windows", "النوافذ"},
    {"picker.screen", "Screen %@", "الشاشة %@"},
    {"picker.untitled", "Untitled window", "نافذة بلا عنوان"},
    {"picker.cancel", "Cancel", "إلغاء"},
    {"bar.call.captionsHint", "Turn on captions and speakers get their names.",
     "فعّل التسميات التوضيحية لتظهر أسماء المتحدثين."},
    {"calendar.startingNow", "starting now", "يبدأ الآن"},
    {"calendar.notification.record", "Record", "تسجيل"},
    {"calendar.notification.join", "Join", "انضمام"},
    {"calendar.connected", "Google Calendar connected.", "تم ربط تقويم Google."},
    {"calendar.connectFailed",
     "Google Calendar could not be connected. Check that you are signed in and try again.",
     "تعذّر ربط تقويم Google. تأكد من تسجيل الدخول ثم حاول مرة أخرى."},
    {"calendar.microsoft.connected", "Microsoft calendar connected.", "تم ربط تقويم Microsoft."},
    {"calendar.microsoft.connectFailed",
     "Your Microsoft calendar could not be connected. Check that you are signed in and try again.",
     "تعذّر ربط تقويم Microsoft. تأكد من تسجيل الدخول ثم حاول مرة أخرى."},
}};

} // namespace

// Returns a view and copies no rows. The array is a constant with static storage, so the view
// stays valid until the program ends, can be read from any thread without a lock, and is ready
// even while other static objects are being built. The rows come in the order they are written,
// starting with "bar.idle". This is a plain list with no search by key: L::english() and
// L::arabic() walk it once each and do their lookups in the maps they build.
std::span<const LocalizedEntry> LocalizedTable::entries() {
    return table;
}

} // namespace korvu
