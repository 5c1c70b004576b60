<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Failed to query latest client
version from update server.</source>
        <translation>Konnte aktuelle Client Version nicht
vom Aktualisierungsserver abfragen.</translation>
    </message>
    <message>
        <source>Can&apos;t detect default parameters</source>
        <translation>Konnte Standard Parameter nicht finden</translation>
    </message>
    <message>
        <source>Wrong version code</source>
        <translation>Falsche Versionsnummer</translation>
    </message>
    <message>
        <source>No client type specified</source>
        <translation>Kein Client Type angegeben</translation>
    </message>
    <message>
        <source>No client version specified</source>
        <translation>Keine Client Version angegeben</translation>
    </message>
    <message>
        <source>Another update is already running in %1.</source>
        <translation>Eine andere Aktualisierung läuft bereits in %1.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>%1 is missing, cannot proceed.</source>
        <translation>%1 fehlt, kann nicht fortfahren.</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Aktualisierung läuft momentan.&lt;/p&gt;&lt;p&gt;Wirklich abbrechen?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>Start Korvalink</source>
        <translation>Korvalink starten</translation>
    </message>
    <message>
        <source>Start Update</source>
        <translation>Update starten</translation>
    </message>
    <message>
        <source>Unable to get temp directory.</source>
        <translation>Konnte Temp Verzeichnis nicht finden.</translation>
    </message>
</context>
<context>
    <name>QuestionBoxes</name>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
</context>
<context>
    <name>DirectoryUpdate</name>
    <message>
        <source>Can&apos;t overwrite %1.
%2
Do you wish to stop update?</source>
        <translation>Kann Datei %1 nicht überschreiben.
%2
Update anhalten?</translation>
    </message>
</context>
</TS>
